/*
 * Checks the proxy choice in two ways. The table tests build a ProxyConfig from a map instead of
 * the process environment and compare what ProxyFor answers. The transfer tests hand such a config
 * to an Uploader and look at what local test servers received, which shows that the choice reaches
 * the wire and which headers go with it.
 */
#include "upload/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "upload/upload_testutil.h"
#include "upload/uploader.h"

namespace tavel {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TestHttpServer;

ProxyConfig FromEnv(std::map<std::string, std::string> env) {
  // The lambda holds its own copy of the map, so the c_str() pointers stay valid while
  // FromEnvironment reads them; it copies the values before it returns. A missing name gives
  // nullptr, as std::getenv does.
  return ProxyConfig::FromEnvironment([env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyFor, ChoosesByScheme) {
  struct Case {
    // The two schemes do not stand in for each other: an https URL with just HTTP_PROXY set goes
    // direct, and so does the reverse. ALL_PROXY is not consulted. A value with a scheme of its
    // own, such as socks5, comes back unchanged.
    std::map<std::string, std::string> env;
    std::string url, proxy;
  } cases[] = {
      {{{"HTTP_PROXY", "http://p:1"}}, "http://api.example/x", "http://p:1"},
      {{{"http_proxy", "http://p:2"}}, "http://api.example/x", "http://p:2"},
      {{{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:2"}},
       "http://a.example/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://api.example/x", ""},
      {{{"HTTPS_PROXY", "http://s:3"}}, "https://api.example/x", "http://s:3"},
      {{{"https_proxy", "https://s:4"}}, "https://api.example/x", "https://s:4"},
      {{{"HTTPS_PROXY", "http://s:3"}}, "http://api.example/x", ""},
      {{{"ALL_PROXY", "http://all:5"}}, "http://api.example/x", ""},
      {{{"HTTP_PROXY", "p.example:3128"}}, "http://api.example/", "http://p.example:3128"},
      {{{"HTTP_PROXY", "10.0.0.1:3128"}}, "http://api.example/", "http://10.0.0.1:3128"},
      {{{"HTTP_PROXY", "socks5://s:1080"}}, "http://api.example/", "socks5://s:1080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromEnv(c.env).ProxyFor(c.url).value(), c.proxy) << c.url;
  }
}

TEST(ProxyFor, LoopbackAndNoProxyGoDirect) {
  struct Case {
    // A valid proxy is set in each case, so an empty answer can only come from the loopback rule
    // or the list. "api.example:8080" does not match the URL without a port, because that one
    // counts as port 80, while "[fd12::1]:80" matches for the same reason.
    std::string noProxy, url;
    bool direct;
  } cases[] = {
      {"", "http://localhost:8080/x", true},
      {"", "http://127.0.0.1/x", true},
      {"", "http://127.5.6.7/x", true},
      {"", "http://[::1]:80/x", true},
      {"", "http://api.example/x", false},
      {"*", "http://api.example/x", true},
      {"api.example", "http://api.example/x", true},
      {"api.example", "http://eu.api.example/x", true},
      {"api.example", "http://otherapi.example/x", false},
      {".api.example", "http://api.example/x", false},
      {".api.example", "http://eu.api.example/x", true},
      {"*.api.example", "http://eu.api.example/x", true},
      {" other.example , API.EXAMPLE ", "http://api.example/x", true},
      {"api.example:8080", "http://api.example:8080/x", true},
      {"api.example:8080", "http://api.example/x", false},
      {"10.1.2.3", "http://10.1.2.3/x", true},
      {"10.0.0.0/8", "http://10.200.0.9/x", true},
      {"10.0.0.0/8", "http://11.0.0.1/x", false},
      {"fd00::/8", "http://[fd12::1]/x", true},
      {"[fd12::1]:80", "http://[fd12::1]/x", true},
  };
  for (const auto& c : cases) {
    const std::string got = FromEnv({{"HTTP_PROXY", "http://proxy:3128"}, {"no_proxy", c.noProxy}})
                                .ProxyFor(c.url)
                                .value();
    EXPECT_EQ(got.empty(), c.direct) << c.noProxy << " " << c.url;
  }
}

TEST(ProxyFor, ARequestTravelsThroughTheChosenProxy) {
  TestHttpServer proxy([](const ReceivedRequest&) { return Reply::Status(200); });
  TestHttpServer direct([](const ReceivedRequest&) { return Reply::Status(200); });
  Uploader uploader("", FromEnv({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}));
  CancellationContext ctx;
  auto put = [&](const std::string& url) {
    return RunBlocking(uploader.sendRequest(ctx, url, std::make_shared<const std::string>("{}"),
                                            "application/json", "k"));
  };
  // Names under .invalid are reserved and do not resolve, so this succeeds only if the request is
  // handed to the proxy without looking up the host.
  ASSERT_TRUE(put("http://api.example.invalid/api/incident/generic").ok());
  ASSERT_TRUE(put(direct.Url("/p")).ok());  // loopback: never through the proxy
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A proxy is sent the whole URL as the request target, not just the path, since it has to learn
  // the destination from it.
  EXPECT_EQ(proxy.Requests()[0].target, "http://api.example.invalid/api/incident/generic");
  EXPECT_EQ(direct.Requests().size(), 1u);
}

// Through a proxy the request, and the CONNECT of a tunnel, carry the
// request's own headers and nothing of curl's proxy habits.
TEST(ProxyFor, NoProxyConnectionHeaderTravels) {
  TestHttpServer proxy([](const ReceivedRequest& r) {
    // Refusing CONNECT ends the https request before any TLS starts, so no TLS server is needed
    // and the tunnel request is still recorded.
    return r.method == "CONNECT" ? Reply::Status(403) : Reply::Status(200);
  });
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  Uploader uploader("", FromEnv({{"HTTP_PROXY", at}, {"HTTPS_PROXY", at}}));
  CancellationContext ctx;
  auto put = [&](const std::string& url) {
    return RunBlocking(uploader.sendRequest(ctx, url, std::make_shared<const std::string>("{}"),
                                            "application/json", "k"));
  };
  ASSERT_TRUE(put("http://api.example.invalid/p").ok());
  EXPECT_FALSE(put("https://api.example.invalid/p").ok());
  const std::vector<ReceivedRequest> received = proxy.Requests();
  // One PUT and one CONNECT, in the order sent; the indexes below rely on this.
  ASSERT_EQ(received.size(), 2u);
  std::vector<std::string> names;
  for (const auto& h : received[0].headers) names.push_back(h.first);
  // The match is exact apart from order, so an additional header fails the test just as a missing
  // one does.
  EXPECT_THAT(
      names, ::testing::UnorderedElementsAre("Host", "User-Agent", "Content-Length", "Content-Type",
                                             "Authorization", "Accept-Encoding"));
  const ReceivedRequest& connect = received[1];
  EXPECT_EQ(connect.method, "CONNECT");
  // By default curl adds Proxy-Connection to what it sends to an HTTP proxy, CONNECT included, so
  // its absence has to be checked on both requests.
  EXPECT_FALSE(connect.Has("Proxy-Connection")) << connect.head;
}

}  // namespace
}  // namespace tavel
