#include <gtest/gtest.h>

#include "config/config_testutil.h"
#include "config/validate.h"

namespace tavel {
namespace {

struct UrlCase {
  std::string_view raw;
  std::string_view normalised;  // empty when an error is expected
  std::string_view error;
};

const UrlCase kAccepted[] = {
    {"https://api.example.com", "https://api.example.com", ""},
    {"  HTTPS://user:secret@Api.Example.COM:8443/base/path/?x=1&y=2#frag \t\n",
     "https://Api.Example.COM:8443", ""},
    {"https://192.0.2.10/", "https://192.0.2.10", ""},
    {"HtTp://host", "http://host", ""},
    {"http://[2001:db8::1]:8080/api", "http://[2001:db8::1]:8080", ""},
    {"http://host:99999", "http://host:99999", ""},  // kept as written, not wrapped
    {"http://host:", "http://host:", ""},
    {"http://h%41st/", "http://h%41st", ""},
    {"http://host?query", "http://host", ""},
    {"http://host#fragment", "http://host", ""},
    {"http://:8080", "http://:8080", ""},  // the host part is the port alone
    {"\u00a0\u2003https://x\u3000", "https://x", ""},
};

const UrlCase kRejected[] = {
    {"", "", "scheme must be http or https"},
    {" \t ", "", "scheme must be http or https"},
    {"ftp://host", "", "scheme must be http or https"},
    {"example.com/api", "", "scheme must be http or https"},
    {"//host/api", "", "scheme must be http or https"},
    {"localhost:8080", "", "scheme must be http or https"},
    {"http://", "", "host is missing"},
    {"http:/api", "", "host is missing"},
    {"http:api", "", "host is missing"},
    {"https://user@/x", "", "host is missing"},
    {"http://host:port", "", "malformed URL: invalid port \":port\" after host"},
    {"http://host:80abc/x", "", "malformed URL: invalid port \":80abc/x\" after host"},
    {"http://host name", "", "malformed URL: unexpected character"},
    {"http://[::1", "", "malformed URL: invalid syntax"},
    {"http://h%zz", "", "malformed URL: invalid syntax"},
    {"ftp://host:port", "", "malformed URL: invalid port \":port\" after host"},
};

TEST(NormalizeBaseURL, KeepsSchemeHostAndPortOnly) {
  for (const UrlCase& c : kAccepted) {
    const Result<std::string> url = normalizeBaseURL(c.raw);
    ASSERT_TRUE(url.ok()) << c.raw << ": " << url.error().text();
    EXPECT_EQ(*url, c.normalised) << c.raw;
  }
}

TEST(NormalizeBaseURL, NormalFormIsAFixedPoint) {
  for (const UrlCase& c : kAccepted) {
    const Result<std::string> again = normalizeBaseURL(c.normalised);
    ASSERT_TRUE(again.ok()) << c.normalised;
    EXPECT_EQ(*again, c.normalised);
  }
}

TEST(NormalizeBaseURL, RejectsWithReason) {
  for (const UrlCase& c : kRejected) {
    const Result<std::string> url = normalizeBaseURL(c.raw);
    ASSERT_FALSE(url.ok()) << c.raw << " gave " << *url;
    EXPECT_EQ(url.error().text(), c.error) << c.raw;
  }
}

TEST(NormalizeBaseURL, ParseErrorDoesNotRepeatCredentials) {
  const Result<std::string> url = normalizeBaseURL("https://user:s3cret@host name/");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().text().find("s3cret"), std::string::npos);
}

TEST(NormalizeBaseURL, AnAddressWithoutASchemeIsToldToTakeOne) {
  const UrlCase cases[] = {
      {"127.0.0.1:8099", "", "scheme is missing: add http:// or https:// in front"},
      {" 192.0.2.10:8443/api/ ", "", "scheme is missing: add http:// or https:// in front"},
      {"[2001:db8::1]:8080", "", "scheme is missing: add http:// or https:// in front"},
      // Read as a scheme of its own, or not an address even with one.
      {"localhost:8099", "", "scheme must be http or https"},
      {"my host:80", "", "malformed URL: unexpected character"},
      {"10.0.0.1:port", "", "malformed URL: invalid syntax"},
  };
  for (const UrlCase& c : cases) {
    const Result<std::string> url = normalizeBaseURL(c.raw);
    ASSERT_FALSE(url.ok()) << c.raw << " gave " << *url;
    EXPECT_EQ(url.error().text(), c.error) << c.raw;
  }
}

TEST(CheckBaseURLPort, APortIsOneTo65535) {
  const struct {
    std::string_view url, error;  // error empty: accepted
  } cases[] = {
      {"https://api.example.com", ""},
      {"http://host:1", ""},
      {"http://host:65535", ""},
      {"http://host:080", ""},
      {"http://host:", ""},  // no port given: the scheme's own
      {"http://[2001:db8::1]:8080", ""},
      {"http://host:65536", "port 65536 is not between 1 and 65535"},
      {"http://host:99999", "port 99999 is not between 1 and 65535"},
      {"http://host:0", "port 0 is not between 1 and 65535"},
      {"http://host:0000", "port 0000 is not between 1 and 65535"},
      {"http://host:123456789012345678901234567890",
       "port 123456789012345678901234567890 is not between 1 and 65535"},
  };
  for (const auto& c : cases) {
    const Status s = checkBaseURLPort(c.url);
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.error) << c.url;
  }
}

TEST(NormalizeConfig, ReplacesOnlyApiUrl) {
  Config cfg{" k ", " HTTP://Host:81/x ", " /p ", " /j ", " /q "};
  ASSERT_TRUE(NormalizeConfig(cfg).ok());
  EXPECT_EQ(cfg, (Config{" k ", "http://Host:81", " /p ", " /j ", " /q "}));
}

TEST(NormalizeConfig, FailureLeavesRecordAndWrapsCause) {
  Config cfg{"k", "ftp://host", "/p", "/j", "/q"};
  const Config before = cfg;
  const Status s = NormalizeConfig(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "api_url is invalid: scheme must be http or https");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->text(), "scheme must be http or https");
  EXPECT_EQ(cfg, before);
}

}  // namespace
}  // namespace tavel
