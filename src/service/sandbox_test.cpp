#include "service/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "service/unit_file.h"
#include "support/system_paths.h"

namespace tavel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Sandbox, TheConfiguredDirectoriesAbsoluteCleanAndOnce) {
  const Sandbox s = SandboxFor({"/srv/alarm/json/", "", "data/q", "/srv/alarm//json"});
  EXPECT_TRUE(s.confined);
  EXPECT_THAT(s.writable, ElementsAre("/srv/alarm/json", "/data/q"));
}

TEST(Sandbox, AWordOfAUnitFileKeepsItsSpacesQuotesAndPercentSigns) {
  const struct {
    const char* path;
    const char* word;
  } cases[] = {
      {"/srv/alarm", R"("/srv/alarm")"},       {"/srv/my alarms", R"("/srv/my alarms")"},
      {R"(/srv/"q"\x)", R"("/srv/\"q\"\\x")"}, {"/srv/100%", R"("/srv/100%%")"},
      {"/srv/a\nb", R"("/srv/a\x0ab")"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitFileWord(c.path), c.word) << c.path;
}

TEST(Sandbox, TheFileSystemIsReadOnlyButForTheConfiguredDirectories) {
  const std::string text = SandboxDirectives(SandboxFor({"/srv/json", "/srv/q"}), true);
  for (const char* line :
       {"\nProtectSystem=strict\n", "\nReadWritePaths=\"-/srv/json\"\n",
        "\nReadWritePaths=\"-/srv/q\"\n", "\nReadWritePaths=\"-/var/lib/tavel-connect.lock\"\n",
        "\nStateDirectory=tavel-connect\n", "\nStateDirectoryMode=0700\n", "\nProtectHome=yes\n",
        "\nPrivateTmp=yes\n", "\nCapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH\n",
        "\nRestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n",
        "\nSystemCallFilter=@system-service\n", "\nUMask=0022\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // The resend service keeps no records of its own.
  EXPECT_THAT(SandboxDirectives(SandboxFor({"/srv/json"}), false),
              Not(HasSubstr("StateDirectory")));
}

// --send-on-close takes read leases on the alarm system's files, which
// belong to another user; the timer's resend takes none.
TEST(Sandbox, SendOnCloseAddsTheLeaseCapabilityToTheDaemonOnly) {
  Sandbox sandbox = SandboxFor({"/srv/json"});
  EXPECT_THAT(SandboxDirectives(sandbox, true), Not(HasSubstr("CAP_LEASE")));
  sandbox.leases = true;
  EXPECT_THAT(SandboxDirectives(sandbox, true),
              HasSubstr("\nCapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH\n"));
  EXPECT_THAT(SandboxDirectives(sandbox, true), HasSubstr("\nCapabilityBoundingSet=CAP_LEASE\n"));
  EXPECT_THAT(ResendDropInContents(sandbox), Not(HasSubstr("CAP_LEASE")));
}

TEST(Sandbox, DirectoriesInAHomeOrTheTemporaryOnesStayReachable) {
  EXPECT_THAT(SandboxDirectives(SandboxFor({"/home/pi/jsons"}), true),
              HasSubstr("\nProtectHome=read-only\nPrivateTmp=yes\n"));
  EXPECT_THAT(SandboxDirectives(SandboxFor({"/srv/json", "/tmp/alarm"}), true),
              HasSubstr("\nProtectHome=yes\nPrivateTmp=no\n"));
}

TEST(Sandbox, WithoutAConfigurationTheFileSystemIsLeftOpen) {
  const std::string text = SandboxDirectives(Sandbox{}, true);
  EXPECT_THAT(text, Not(HasSubstr("ProtectSystem")));
  EXPECT_THAT(text, Not(HasSubstr("ReadWritePaths")));
  EXPECT_THAT(text, HasSubstr("\nNoNewPrivileges=yes\n"));
}

class SandboxCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavel-sandbox-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/10-tavel-connect.conf";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  void Write(const Sandbox& sandbox) {
    std::ofstream(path_) << "[Service]\n" << SandboxDirectives(sandbox, true);
  }

  std::string dir_, path_;
};

TEST_F(SandboxCheckTest, NamesTheDirectoriesTheSandboxDoesNotLetItWrite) {
  EXPECT_FALSE(CheckSandbox(path_, {"/srv/json"}).installed);
  Write(SandboxFor({"/srv/my \"json\" 100%", "/srv/q"}));
  const SandboxCheck same = CheckSandbox(path_, {"/srv/my \"json\" 100%/", "/srv/q", ""});
  EXPECT_TRUE(same.installed);
  EXPECT_TRUE(same.confined);
  EXPECT_FALSE(same.stale());

  const SandboxCheck moved = CheckSandbox(path_, {"/srv/my \"json\" 100%", "/srv/q2", "/srv/q/x"});
  EXPECT_THAT(moved.hidden, ElementsAre("/srv/q2"));
  EXPECT_TRUE(moved.stale());
  EXPECT_EQ(StaleSandboxText(moved),
            "the service's sandbox does not let it write /srv/q2: run 'sudo tavel-connect "
            "install' again");
}

TEST_F(SandboxCheckTest, ASandboxWrittenWithoutAConfigurationIsStale) {
  Write(Sandbox{});
  const SandboxCheck check = CheckSandbox(path_, {"/srv/json"});
  EXPECT_TRUE(check.installed);
  EXPECT_FALSE(check.confined);
  EXPECT_TRUE(check.stale());
  EXPECT_THAT(StaleSandboxText(check), HasSubstr("written without a configuration"));
}

}  // namespace
}  // namespace tavel
