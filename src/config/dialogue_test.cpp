#include "config/dialogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/files.h"
#include "support/system_paths.h"

namespace tavel {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kHeader = "=== tavel-connect configuration ===\n";
constexpr std::string_view kHints =
    "Current values shown in [brackets]. Press Enter to keep, or type a new value.\n"
    "Optional fields: enter - to clear the current value.\n"
    "\n";

// The dialogue against a configuration file in a temporary /etc, with
// answers piped in one write and the output collected.
class DialogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavel-dialogue-XXXXXX";
    root_ = mkdtemp(tmpl);
    ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
    saved_paths_ = systemPaths();
    systemPaths().config_file = ConfigPath();
  }
  void TearDown() override {
    systemPaths() = saved_paths_;
    std::system(("rm -rf " + root_).c_str());
  }

  std::string ConfigPath() const { return root_ + "/etc/morrik-tavel-connect.json"; }
  std::string Dir(const std::string& name) const { return root_ + "/" + name; }

  void WriteConfig(const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(ConfigPath()) << bytes;
    ASSERT_EQ(chmod(ConfigPath().c_str(), mode), 0);
  }
  std::optional<std::string> ConfigBytes() const {
    auto bytes = ReadFile(ConfigPath());
    if (!bytes.ok()) return std::nullopt;
    return bytes.value();
  }
  mode_t ConfigMode() const {
    struct stat st {};
    EXPECT_EQ(stat(ConfigPath().c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  bool IsDir(const std::string& path) const {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // Runs the whole dialogue; returns everything it printed.
  std::string Run(const std::string& answers) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    close(fds[1]);
    LineReader in(fds[0]);
    std::ostringstream out;
    Console console{in, out};
    RunConfig(console);
    close(fds[0]);
    return out.str();
  }

  // The file as the dialogue writes it, for the temporary directories.
  std::string FileFor(const std::string& key, const std::string& url, const std::string& pdf,
                      const std::string& json, const std::string& quarantine) const {
    return "{\n  \"api_key\": \"" + key + "\",\n  \"api_url\": \"" + url +
           "\",\n  \"pdf_dir\": \"" + pdf + "\",\n  \"json_dir\": \"" + json +
           "\",\n  \"quarantine_dir\": \"" + quarantine + "\"\n}";
  }
  std::string FullFile() const {
    return FileFor("s3cr3t\\u0026key", "https://192.0.2.10:8443", Dir("pdf"), Dir("json"),
                   Dir("quarantine"));
  }
  std::string Prompts(const std::string& current_url, const std::string& json,
                      const std::string& pdf, const std::string& quarantine,
                      const std::string& after_each = "") const {
    auto shown = [](const std::string& v) { return v.empty() ? "" : " [" + v + "]"; };
    auto optional = [](const std::string& v) {
      return v.empty() ? "" : " [" + v + "] (- to clear)";
    };
    return "Morrik WebAPI URL" + shown(current_url) + ": " + after_each +
           "API Key [********]: " + after_each + "Path to JSON directory (e.g. /home/pi/jsons)" +
           shown(json) + ": " + after_each +
           "Path to PDF directory (optional, e.g. /home/pi/pdfs)" + optional(pdf) + ": " +
           after_each + "Path to quarantine directory (optional, e.g. /home/pi/quarantine)" +
           optional(quarantine) + ": " + after_each;
  }
  std::string Saved() const { return "Configuration saved successfully at " + ConfigPath() + "\n"; }

  std::string root_;
  SystemPaths saved_paths_;
};

TEST_F(DialogueTest, EmptySystemWithoutUrlWritesNothing) {
  const std::string out = Run("\nkey\n" + Dir("json") + "\n\n\n");
  EXPECT_EQ(out, std::string(kHeader) +
                     "Morrik WebAPI URL: API Key: Path to JSON directory (e.g. /home/pi/jsons): "
                     "Path to PDF directory (optional, e.g. /home/pi/pdfs): Path to quarantine "
                     "directory (optional, e.g. /home/pi/quarantine): Configuration is invalid: "
                     "api_url is invalid: scheme must be http or https\n");
  EXPECT_EQ(ConfigBytes(), std::nullopt);
  EXPECT_FALSE(IsDir(Dir("json")));
}

TEST_F(DialogueTest, FiveAnswersInOneWriteAreSavedNormalised) {
  const std::string out = Run("  https://192.0.2.10:8443/api/  \ns3cr3t&key\n" + Dir("json") +
                              "\n" + Dir("pdf") + "\n" + Dir("quarantine") + "\n");
  EXPECT_THAT(out, StartsWith(std::string(kHeader) + "Morrik WebAPI URL: API Key: "));
  EXPECT_THAT(out, testing::EndsWith(": " + Saved()));
  EXPECT_EQ(ConfigBytes(), FullFile());
  EXPECT_EQ(ConfigMode(), 0600u);
  EXPECT_TRUE(IsDir(Dir("json")) && IsDir(Dir("pdf")) && IsDir(Dir("quarantine")));
}

TEST_F(DialogueTest, EnterKeepsEveryValueAndNeverShowsTheKey) {
  WriteConfig(FullFile(), 0640);
  const std::string out = Run("\n\n\n\n\n");
  EXPECT_EQ(out,
            std::string(kHeader) + std::string(kHints) +
                Prompts("https://192.0.2.10:8443", Dir("json"), Dir("pdf"), Dir("quarantine")) +
                Saved());
  EXPECT_THAT(out, Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(ConfigBytes(), FullFile());
  EXPECT_EQ(ConfigMode(), 0640u);
}

TEST_F(DialogueTest, ClosedInputKeepsCurrentValues) {
  WriteConfig(FullFile());
  const std::string out = Run("");
  EXPECT_EQ(out, std::string(kHeader) + std::string(kHints) +
                     Prompts("https://192.0.2.10:8443", Dir("json"), Dir("pdf"), Dir("quarantine"),
                             "\n") +
                     Saved());
  EXPECT_EQ(ConfigBytes(), FullFile());
}

TEST_F(DialogueTest, DashClearsOptionalFields) {
  WriteConfig(FullFile());
  EXPECT_THAT(Run("\nnew-key\n\n-\n-\n"), testing::EndsWith(Saved()));
  EXPECT_EQ(ConfigBytes(), FileFor("new-key", "https://192.0.2.10:8443", "", Dir("json"), ""));
}

TEST_F(DialogueTest, HintsOnlyWhenUrlOrKeyIsSet) {
  WriteConfig("{\"json_dir\": \"" + Dir("json") + "\"}");
  EXPECT_THAT(Run(""), StartsWith(std::string(kHeader) +
                                  "Morrik WebAPI URL: \nAPI Key: \nPath to JSON directory (e.g. "
                                  "/home/pi/jsons) [" +
                                  Dir("json") + "]: \n"));
}

TEST_F(DialogueTest, ValidationProblemsLeaveTheFileAlone) {
  WriteConfig(FullFile());
  std::ofstream(Dir("plain")) << "x";
  const std::string out = Run("\n\n" + Dir("plain") + "/json\n\n\n");
  EXPECT_THAT(
      out, testing::EndsWith(": Configuration is invalid: invalid configuration: json_dir is not "
                             "writable: directory could not be created/found: mkdir " +
                             Dir("plain") + ": not a directory\n"));
  EXPECT_EQ(ConfigBytes(), FullFile());
}

TEST_F(DialogueTest, UnwritableConfigFileIsReported) {
  systemPaths().config_file = root_ + "/missing/morrik-tavel-connect.json";
  const std::string out = Run("https://a.example\nkey\n" + Dir("json") + "\n\n\n");
  EXPECT_THAT(
      out, MatchesRegex(".*: Failed to save config \\(did you run with sudo\\?\\): open " + root_ +
                        "/missing/\\.morrik-tavel-connect\\.json\\.tmp-[0-9]+: no "
                        "such file or directory\n"));
  EXPECT_TRUE(IsDir(Dir("json")));
}

TEST_F(DialogueTest, DirectoriesThatCannotBeCreatedAreWarnedAbout) {
  std::ofstream(Dir("plain")) << "x";
  std::ostringstream out;
  Config cfg;
  cfg.JsonDir = Dir("plain") + "/json";
  cfg.PdfDir = Dir("pdf");
  createConfigDirs(cfg, out);
  EXPECT_EQ(out.str(), "Warning: could not create directory " + Dir("plain") + "/json: mkdir " +
                           Dir("plain") + ": not a directory\n");
  EXPECT_TRUE(IsDir(Dir("pdf")));
}

}  // namespace
}  // namespace tavel
