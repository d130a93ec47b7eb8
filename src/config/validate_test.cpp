#include "config/validate.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config_testutil.h"
#include "support/error.h"
#include "support/files.h"

namespace tavel {
namespace {

using testing::Entries;
using testing::IsDir;
using testing::RunInChild;
using testing::TempDir;

// No directory problem follows these three, since a blank directory is never handed to the
// directory check; pdf_dir and quarantine_dir are optional and add nothing when blank.
constexpr std::string_view kRequired =
    "invalid configuration: api_key must not be empty; api_url must not be empty; json_dir must "
    "not be empty";

// Relative directories resolve inside the temporary directory, which the
// tests make the working directory.
class ValidateConfigTest : public ::testing::Test {
 protected:
  // The old working directory has to be read before the change. It is process-wide state, so
  // without the restore in TearDown later tests would run inside a deleted directory.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(tmp_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // Positional, in the order key, URL, pdf_dir, json_dir, quarantine_dir, as are the rows below.
  // The json directory does not exist yet; validating the record creates it.
  Config Usable() const { return {"key", "https://api.example.com", "", tmp_ / "json", ""}; }

  // The error text, or "" when the record is usable.
  static std::string Problems(const Config& cfg) {
    const Status s = ValidateConfig(cfg);
    return s.ok() ? "" : s.error().text();
  }

  // What EnsureDir reports for a directory below the plain file `file`.
  static std::string BelowFile(std::string_view key, const std::string& file) {
    // The mkdir error names the plain file and not the configured directory below it, so file +
    // "/d" and file + "//d/" both give the same text.
    return std::string(key) + " is not writable: directory could not be created/found: mkdir " +
           file + ": not a directory";
  }

  TempDir tmp_;
  std::filesystem::path old_cwd_;
};

TEST_F(ValidateConfigTest, UsableRecordPassesAndCreatesItsDirectories) {
  Config cfg = Usable();
  cfg.PdfDir = tmp_ / "in/pdf";
  cfg.JsonDir = tmp_ / "in/json";
  // Relative on purpose: it is created below the working directory, so the loop looks for it under
  // tmp_.
  cfg.QuarantineDir = "quarantine/failed";
  EXPECT_EQ(Problems(cfg), "");
  for (const std::string& dir : {cfg.PdfDir, cfg.JsonDir, tmp_ / "quarantine/failed"}) {
    ASSERT_TRUE(IsDir(dir)) << dir;
    EXPECT_TRUE(Entries(dir).empty()) << dir << " keeps a write-test file";
  }
}

TEST_F(ValidateConfigTest, EmptyOrBlankRecordNamesRequiredFieldsAndTouchesNothing) {
  EXPECT_EQ(Problems(Config{}), kRequired);
  // A no-break space and an em space count as white space too, so a quarantine_dir or pdf_dir made
  // of them is treated as unset.
  EXPECT_EQ(Problems(Config{" ", "\t\n", "\u00a0", "\u2003", "  "}), kRequired);
  // A blank value wrongly taken for a relative path would have left an entry here, as this is the
  // working directory.
  EXPECT_TRUE(Entries(tmp_.path()).empty());
}

TEST_F(ValidateConfigTest, ProblemsInOrder) {
  const std::string file = tmp_.Write("file", "x");
  struct Row {
    Config cfg;
    std::string problems;  // after "invalid configuration: "; empty for none
  };
  const Config u = Usable();
  // The directory comparisons work on cleaned paths: "<tmp>/../<name of tmp>/./alarm" and
  // "<tmp>/alarm/." both become "<tmp>/alarm" and clash. The rows share one temporary directory,
  // so one row may find directories that an earlier row created; that changes no result, because
  // an existing directory passes.
  const Row rows[] = {
      {{u.ApiKey, "ftp://api", "", u.JsonDir, ""},
       "api_url is invalid: scheme must be http or https"},
      {{u.ApiKey, "http:/api", "", u.JsonDir, ""}, "api_url is invalid: host is missing"},
      {{u.ApiKey, "http://", "", u.JsonDir, ""}, "api_url is invalid: host is missing"},
      {{u.ApiKey, u.ApiUrl, tmp_ / "alarm/", tmp_.path() + "//alarm", ""},
       "pdf_dir and json_dir must be different directories"},
      {{u.ApiKey, u.ApiUrl, tmp_ / ("../" + BaseName(tmp_.path()) + "/./alarm"), tmp_ / "alarm/.",
        ""},
       "pdf_dir and json_dir must be different directories"},
      // Lexical comparison: absolute and relative forms, or letter case, differ.
      {{u.ApiKey, u.ApiUrl, tmp_ / "alarm", "alarm", ""}, ""},
      {{u.ApiKey, u.ApiUrl, tmp_ / "Alarm", tmp_ / "alarm", ""}, ""},
      {{u.ApiKey, u.ApiUrl, "", u.JsonDir, u.JsonDir + "/"},
       "quarantine_dir must not be the same as pdf_dir or json_dir"},
      {{u.ApiKey, u.ApiUrl, tmp_ / "pdf", u.JsonDir, tmp_.path() + "//pdf"},
       "quarantine_dir must not be the same as pdf_dir or json_dir"},
      // Equal to both: one quarantine problem only.
      {{u.ApiKey, u.ApiUrl, u.JsonDir, u.JsonDir, u.JsonDir},
       "pdf_dir and json_dir must be different directories; quarantine_dir must not be the same "
       "as pdf_dir or json_dir"},
      // An empty json_dir still takes part in the comparison, as ".".
      {{u.ApiKey, u.ApiUrl, "", "", "./"},
       "json_dir must not be empty; quarantine_dir must not be the same as pdf_dir or json_dir"},
      // A directory under two keys is tested once per key.
      {{u.ApiKey, u.ApiUrl, "", file + "/q", file + "/q"},
       "quarantine_dir must not be the same as pdf_dir or json_dir; " +
           BelowFile("json_dir", file) + "; " + BelowFile("quarantine_dir", file)},
      // No step stops the later ones.
      {{"", "ftp://api", file + "/d", file + "//d/", file + "/d"},
       "api_key must not be empty; api_url is invalid: scheme must be http or https; pdf_dir and "
       "json_dir must be different directories; quarantine_dir must not be the same as pdf_dir "
       "or json_dir; " +
           BelowFile("pdf_dir", file) + "; " + BelowFile("json_dir", file) + "; " +
           BelowFile("quarantine_dir", file)},
  };
  for (const Row& row : rows) {
    const std::string expected =
        row.problems.empty() ? "" : "invalid configuration: " + row.problems;
    EXPECT_EQ(Problems(row.cfg), expected)
        << "pdf_dir=" << row.cfg.PdfDir << " json_dir=" << row.cfg.JsonDir
        << " quarantine_dir=" << row.cfg.QuarantineDir;
  }
}

// Settings with which no request could ever be made: every alarm would
// spend its retries and go to the quarantine.
TEST_F(ValidateConfigTest, RefusesAKeyOrAPortThatNoRequestCanCarry) {
  const Config u = Usable();
  const struct {
    std::string key, url, problems;  // after "invalid configuration: "; empty for none
  } rows[] = {
      {"ab\r\ncd", u.ApiUrl,
       "api_key must not contain control characters: a carriage return at position 3"},
      {"abcd\n", u.ApiUrl,
       "api_key must not contain control characters: a line feed at position 5"},
      {std::string("k\0y", 3), u.ApiUrl,
       "api_key must not contain control characters: a NUL byte at position 2"},
      {"\x1b[31mkey", u.ApiUrl,
       "api_key must not contain control characters: the byte 0x1b at position 1"},
      {"key\x7f", u.ApiUrl,
       "api_key must not contain control characters: the byte 0x7f at position 4"},
      // A header carries a tab, and bytes beyond ASCII.
      {"tab\tkey", u.ApiUrl, ""},
      {"Schl\u00fcssel", u.ApiUrl, ""},
      {u.ApiKey, "https://api.example.com:65536",
       "api_url is invalid: port 65536 is not between 1 and 65535"},
      {u.ApiKey, "http://192.0.2.10:0/api",
       "api_url is invalid: port 0 is not between 1 and 65535"},
      {u.ApiKey, "https://api.example.com:443", ""},
      {"a\rb", "http://h:70000",
       "api_key must not contain control characters: a carriage return at position 2; api_url is "
       "invalid: port 70000 is not between 1 and 65535"},
  };
  for (const auto& row : rows) {
    const std::string expected =
        row.problems.empty() ? "" : "invalid configuration: " + row.problems;
    EXPECT_EQ(Problems({row.key, row.url, "", u.JsonDir, ""}), expected) << row.url;
  }
}

TEST_F(ValidateConfigTest, DirectoriesAreUsedAsStored) {
  Config cfg = Usable();
  // White space is trimmed only to decide whether a value is blank; the path itself keeps its
  // trailing space.
  cfg.JsonDir = tmp_ / "json ";
  EXPECT_EQ(Problems(cfg), "");
  EXPECT_TRUE(IsDir(tmp_ / "json "));
  EXPECT_FALSE(IsDir(tmp_ / "json"));
}

TEST_F(ValidateConfigTest, CreatedDirectoriesStayWhenRecordIsInvalid) {
  Config cfg = Usable();
  cfg.ApiKey = "";
  EXPECT_EQ(Problems(cfg), "invalid configuration: api_key must not be empty");
  EXPECT_TRUE(IsDir(cfg.JsonDir));
}

// True when `text` is the failed exclusive creation of a write-test file in
// `dir` for `reason`.
bool IsWriteTestError(const std::string& text, const std::string& dir, std::string_view reason) {
  // The number in the file name is random, so the text is checked in three parts: prefix, digits,
  // suffix. `dir` must be in clean form, because the reported path has been through CleanPath.
  const std::string prefix = "open " + dir + "/.tavel-connect-write-test-";
  const std::string suffix = ": " + std::string(reason);
  // Demands at least one character between prefix and suffix, which also keeps the two from
  // overlapping and the length passed to substr below from wrapping around.
  if (text.size() <= prefix.size() + suffix.size()) return false;
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  if (text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::string digits =
      text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

class WritableDirTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

TEST_F(WritableDirTest, CreatesMissingParentsAndLeavesNoFile) {
  const std::string dir = tmp_ / "a/b/c";
  ASSERT_TRUE(validateWritableDir(dir).ok());
  ASSERT_TRUE(IsDir(dir));
  EXPECT_TRUE(Entries(dir).empty());
  // The second call finds the directory in place, and its trailing slash must not matter.
  ASSERT_TRUE(validateWritableDir(dir + "/").ok());
  EXPECT_TRUE(Entries(dir).empty());
}

TEST_F(WritableDirTest, PlainFileIsNotADirectory) {
  const std::string file = tmp_.Write("plain", "x");
  const Status s = validateWritableDir(file);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "directory could not be created/found: mkdir " + file + ": not a directory");
  // Wrapping adds context in front, but the original error stays reachable as the cause and its
  // errno can be read from the outer error.
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->text(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(s.error().sys_errno(), ENOTDIR);
}

// A read-only tmpfs mounted over the directory in a private mount namespace
// of a child process: the directory exists, so the failure comes from the
// creation of the test file, whose path the error names.
TEST_F(WritableDirTest, ReadOnlyFileSystemFailsAtTestFile) {
  const std::string dir = tmp_ / "ro";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string text = RunInChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + ErrnoText(errno);
    // A new mount namespace can still share mount events with its parent. Making every mount
    // private first keeps the tmpfs below from showing up outside the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "skip: private mounts: " + ErrnoText(errno);
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
      return "skip: mount: " + ErrnoText(errno);
    }
    const Status s = validateWritableDir(dir);
    return s.ok() ? "ok" : s.error().text();
  });
  // rfind from position 0 is a prefix test. A machine that does not permit the setup skips the
  // test instead of failing it.
  if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text;
  EXPECT_TRUE(IsWriteTestError(text, dir, "read-only file system")) << text;
}

// Without write permission for the process's user. Root ignores permission
// bits, so a root test drops to nobody in a child first.
TEST_F(WritableDirTest, NoWritePermissionFailsAtTestFile) {
  const std::string dir = tmp_ / "locked";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  // After the drop to nobody the child must still be able to pass through the parent directory;
  // otherwise the failure would come before the test file is opened.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // Readable and searchable but not writable: the directory is found, and only creating a file in
  // it fails.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  const std::string text = RunInChild([&]() -> std::string {
    // The group goes first, since a process that has given up root may no longer change it. A run
    // as an ordinary user keeps its own id.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return "skip: cannot drop to nobody: " + ErrnoText(errno);
    }
    const Status s = validateWritableDir(dir);
    return s.ok() ? "ok" : s.error().text();
  });
  if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text;
  EXPECT_TRUE(IsWriteTestError(text, dir, "permission denied")) << text;
}

}  // namespace
}  // namespace tavel
