#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "upload/http_error.h"
#include "upload/upload_testutil.h"
#include "upload/uploader.h"

namespace tavel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestHttpServer;

// Stands in for the environment lookup and finds nothing, so proxy variables set on the machine
// cannot steer the requests away from the loopback servers.
const char* NoEnvironment(const char*) { return nullptr; }

// GoogleTest builds a new fixture for each test, so log records, a cancelled context or open
// connections do not carry over from one test to the next.
class RequestTest : public ::testing::Test {
 protected:
  Status Put(const std::string& url, std::string body = R"({"incidentId":"E 1"})",
             std::string apiKey = "k3y") {
    // Blocks the test's thread until the coroutine has finished. The body goes in as a shared,
    // constant string because a redirect may need to send it a second time.
    return RunBlocking(uploader_->sendRequest(ctx_, url, std::make_shared<const std::string>(body),
                                              "application/json", std::move(apiKey)));
  }
  // The status an HTTPError carries, 0 for success, -1 for other errors.
  std::int64_t StatusOf(const Status& s) {
    if (s.ok()) return 0;
    // Find gives null when the error holds no HTTPError, which is how a timeout or a lost
    // connection is told from an answer with a bad status.
    const HTTPError* h = s.error().Find<HTTPError>();
    return h == nullptr ? -1 : h->StatusCode;
  }
  // Replaces the whole uploader, so call it before the first Put: whatever connections the old one
  // kept open go with it.
  void Limit(std::chrono::milliseconds limit) {
    uploader_ = std::make_unique<Uploader>("", ProxyConfig::FromEnvironment(NoEnvironment), limit);
  }

  // Members are destroyed in reverse order, so the uploader goes first, while the log capture and
  // the context it was used with still exist.
  LogCapture log_;
  CancellationContext ctx_;
  std::unique_ptr<Uploader> uploader_ =
      std::make_unique<Uploader>("", ProxyConfig::FromEnvironment(NoEnvironment));
};

TEST_F(RequestTest, LeavesWithExactlyTheHeadersAndBodyItShould) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply::Status(200); });
  ASSERT_TRUE(Put(server.Url("/api/incident/generic"), R"({"incidentId":"E 1"})").ok());
  // at(0) throws when nothing arrived, so a request that was never sent fails the test instead of
  // reading past the end.
  const ReceivedRequest r = server.Requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/api/incident/generic");
  EXPECT_EQ(r.body, R"({"incidentId":"E 1"})");
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  // The match is exact apart from order: one header more fails it too, such as the Accept line
  // that libcurl adds by default.
  EXPECT_THAT(
      names, ::testing::UnorderedElementsAre("Host", "User-Agent", "Content-Length", "Content-Type",
                                             "Authorization", "Accept-Encoding"));
  // {"incidentId":"E 1"} is 20 bytes: two braces, 12 for the quoted name, the colon and 5 for the
  // quoted value.
  EXPECT_EQ(r.Header("Content-Length"), "20");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer k3y");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_THAT(r.Header("User-Agent"), HasSubstr("tavel-connect/"));
  EXPECT_THAT(r.head, ::testing::StartsWith("PUT /api/incident/generic HTTP/1.1\r\n"));
}

TEST_F(RequestTest, LargeBodiesGoWholeWithoutExpectOrChunks) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply::Status(200); });
  // 3 << 20 is 3145728 bytes, large enough that libcurl, left to its defaults, would announce the
  // body with Expect: 100-continue and wait before sending it.
  const std::string big(3 << 20, 'x');
  ASSERT_TRUE(Put(server.Url("/p"), big).ok());
  const ReceivedRequest r = server.Requests().at(0);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(big.size()));
  EXPECT_FALSE(r.Has("Expect"));
  EXPECT_FALSE(r.Has("Transfer-Encoding"));
}

TEST_F(RequestTest, StatusClasses) {
  // The replies are raw bytes so that the edges can be written exactly. 299 is the last success
  // and 300 the first failure; 304 is final even with a Location; 204 and 304 end at the blank
  // line without a Content-Length. Interim answers are skipped: 100, 103, then 422 gives 422.
  struct Case {
    std::string reply;
    std::int64_t outcome;  // 0 success, else the HTTPError's status
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0},
      {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 0},
      {"HTTP/1.1 204 No Content\r\n\r\n", 0},
      {"HTTP/1.1 299 X\r\nContent-Length: 0\r\n\r\n", 0},
      {"HTTP/1.1 300 X\r\nContent-Length: 0\r\n\r\n", 300},
      {"HTTP/1.1 304 X\r\nLocation: /elsewhere\r\n\r\n", 304},
      {"HTTP/1.1 302 X\r\nContent-Length: 0\r\n\r\n", 302},  // no Location: final
      {"HTTP/1.1 400 X\r\nContent-Length: 3\r\n\r\nbad", 400},
      {"HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n", 500},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 422 X\r\nContent-Length: 0\r\n\r\n",
       422},
  };
  for (const auto& c : cases) {
    // A new server per case has its own port, so bytes or a connection left from one reply cannot
    // disturb the next case.
    TestHttpServer server([&](const ReceivedRequest&) { return Reply{c.reply}; });
    EXPECT_EQ(StatusOf(Put(server.Url("/p"))), c.outcome) << c.reply;
  }
}

TEST_F(RequestTest, UnrequestedSwitchingProtocolsIsAFinalAnswer) {
  TestHttpServer server([](const ReceivedRequest&) {
    // With no Content-Length the body runs until the connection closes, so kClose is what ends
    // "raw". Unlike 100 and 103, a 101 is not skipped while waiting for a later answer.
    return Reply{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw", Reply::After::kClose};
  });
  const Status s = Put(server.Url("/p"));
  ASSERT_EQ(StatusOf(s), 101);
  EXPECT_EQ(s.error().Find<HTTPError>()->Body, "raw");
}

TEST_F(RequestTest, RejectionCarriesTheWholeBodyDecoded) {
  // The text has to fit within kMaxErrorBody, since the test expects it back uncut.
  const std::string longText(200000, 'e');
  TestHttpServer server([&](const ReceivedRequest& r) {
    if (r.target == "/long") return Reply::Status(500, longText);
    // The client offered gzip in Accept-Encoding, so it has to unpack the answer itself before the
    // body goes into the error text.
    return Reply::Status(400, testing::GzipRejection(), "Content-Encoding: gzip\r\n");
  });
  const Status longOne = Put(server.Url("/long"));
  ASSERT_EQ(StatusOf(longOne), 500);
  EXPECT_EQ(longOne.error().Find<HTTPError>()->Body, longText);
  const Status gz = Put(server.Url("/gz"));
  ASSERT_EQ(StatusOf(gz), 400);
  EXPECT_EQ(gz.error().text(),
            "HTTP Error: status code 400, body: rejected: the record is incomplete");
}

TEST_F(RequestTest, SuccessIsLoggedWithTheUrlAsGiven) {
  TestHttpServer server([](const ReceivedRequest& r) {
    // The record mixes the two ends of the chain on purpose: the URL is the one the caller gave,
    // /old, and the status is the last one, the 201 from /new. ElementsAre also demands that there
    // is one record, so the hop itself is not logged.
    if (r.target == "/old") return Reply::Redirect(308, "/new");
    return Reply::Status(201);
  });
  ASSERT_TRUE(Put(server.Url("/old")).ok());
  EXPECT_THAT(log_.Records(), ElementsAre("level=INFO msg=\"File sent successfully\" url=" +
                                          server.Url("/old") + " http_status=201"));
}

TEST_F(RequestTest, SeeOtherStyleRedirectsBecomeABodilessGet) {
  // After these three codes the second request drops both the PUT method and the body, and with it
  // the Content-Length. The token stays, because /b is on the same host.
  for (int code : {301, 302, 303}) {
    TestHttpServer server([&](const ReceivedRequest& r) {
      if (r.target == "/a") return Reply::Redirect(code, "/b");
      return Reply::Status(200);
    });
    ASSERT_TRUE(Put(server.Url("/a")).ok()) << code;
    // Index 1 is the request that followed the redirect; index 0 is the original PUT to /a.
    const ReceivedRequest second = server.Requests().at(1);
    EXPECT_EQ(second.method, "GET") << code;
    EXPECT_EQ(second.target, "/b");
    EXPECT_EQ(second.body, "");
    EXPECT_FALSE(second.Has("Content-Length"));
    EXPECT_EQ(second.Header("Authorization"), "Bearer k3y");
  }
}

TEST_F(RequestTest, TemporaryAndPermanentRedirectsRepeatThePut) {
  // 307 and 308 forbid a change of method, so the same 9 bytes go out again with their length and
  // type.
  for (int code : {307, 308}) {
    TestHttpServer server([&](const ReceivedRequest& r) {
      if (r.target == "/a") return Reply::Redirect(code, "/b");
      return Reply::Status(200);
    });
    ASSERT_TRUE(Put(server.Url("/a"), "same body").ok()) << code;
    const ReceivedRequest second = server.Requests().at(1);
    EXPECT_EQ(second.method, "PUT");
    EXPECT_EQ(second.body, "same body");
    EXPECT_EQ(second.Header("Content-Length"), "9");
    EXPECT_EQ(second.Header("Content-Type"), "application/json");
  }
}

TEST_F(RequestTest, AChainHoldsAtMostTenRequests) {
  TestHttpServer server([](const ReceivedRequest& r) {
    // The target is a slash and a counter. /0 to /8 redirect to the next number and /9 answers
    // 200, which makes ten requests.
    const int n = std::stoi(r.target.substr(1));
    return n < 9 ? Reply::Redirect(307, "/" + std::to_string(n + 1)) : Reply::Status(200);
  });
  EXPECT_TRUE(Put(server.Url("/0")).ok());  // ten requests: fine
  EXPECT_EQ(server.Requests().size(), 10u);

  // This server redirects without end. /0 to /9 are the ten requests allowed; the tenth answer
  // points to /10, which is not fetched but is the URL named in the error. The text still says
  // Put, although a 302 has turned the later requests into GETs.
  TestHttpServer endless([](const ReceivedRequest& r) {
    return Reply::Redirect(302, "/" + std::to_string(std::stoi(r.target.substr(1)) + 1));
  });
  const Status s = Put(endless.Url("/0"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Put \"" + endless.Url("/10") + "\": stopped after 10 redirects");
  EXPECT_EQ(endless.Requests().size(), 10u);
}

TEST_F(RequestTest, TheTokenFollowsOnlyToTheSameHostOrASubdomain) {
  // Declared before the server that redirects to it, because that server's handler refers to it
  // and must not outlive it.
  TestHttpServer other([](const ReceivedRequest&) { return Reply::Status(200); });
  TestHttpServer server([&](const ReceivedRequest& r) {
    // The two servers listen on different ports, so a token that arrives here also shows that a
    // change of port alone does not drop it.
    if (r.target == "/to-subdomain") return Reply::Redirect(307, other.Url("/s", "api.localhost"));
    if (r.target == "/to-other") return Reply::Redirect(307, other.Url("/o", "127.0.0.1"));
    return Reply::Status(500);
  });
  ASSERT_TRUE(Put(server.Url("/to-subdomain", "localhost")).ok());
  ASSERT_TRUE(Put(server.Url("/to-other", "localhost")).ok());
  // The requests were made one after the other, so index 0 is the subdomain's and index 1 the
  // other host's.
  const auto got = other.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer k3y");  // api.localhost under localhost
  EXPECT_FALSE(got[1].Has("Authorization"));                // 127.0.0.1 is another host
  EXPECT_EQ(got[1].Header("Content-Type"), "application/json");
}

TEST_F(RequestTest, AKeyThatWouldAddHeaderLinesIsRefusedUnsent) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply::Status(200); });
  // The keys cover a full injected line, a lone newline, a low control character and DEL (0x7f),
  // which lies above the printable range and is easily missed by a check for values below 0x20.
  for (std::string key : {"k\r\nX-Injected: 1", "k\n", "k\x01", "k\x7f"}) {
    const Status s = Put(server.Url("/p"), "{}", key);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "Put \"" + server.Url("/p") +
                                    "\": invalid header field value for \"Authorization\": the "
                                    "api key holds a control character");
  }
  // Zero connections, not just zero requests: the key is checked before the client connects.
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(RequestTest, RequestsThatCannotBeMadeFailBeforeSending) {
  EXPECT_EQ(Put("ftp://127.0.0.1/x").error().text(),
            "Put \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(Put("127.0.0.1/x").error().text(),
            "Put \"127.0.0.1/x\": unsupported protocol scheme \"\"");
  EXPECT_EQ(Put("http:///x").error().text(), "Put \"http:///x\": no Host in request URL");
  EXPECT_THAT(Put("http://a b/").error().text(), ::testing::StartsWith("parse \"http://a b/\": "));
}

TEST_F(RequestTest, NoAnswerIsAnErrorThatIsNotARejection) {
  TestHttpServer reset([](const ReceivedRequest&) { return Reply{"", Reply::After::kReset}; });
  const Status s = Put(reset.Url("/p"));
  EXPECT_EQ(StatusOf(s), -1);
  EXPECT_THAT(s.error().text(), ::testing::StartsWith("Put \"" + reset.Url("/p") + "\": "));

  // An interim answer followed by a close is no answer: the outcome must be -1, not 100 and not
  // success.
  TestHttpServer interimOnly([](const ReceivedRequest&) {
    return Reply{"HTTP/1.1 100 Continue\r\n\r\n", Reply::After::kClose};
  });
  EXPECT_EQ(StatusOf(Put(interimOnly.Url("/p"))), -1);

  // The server is destroyed when the lambda returns, which leaves a port number on which nothing
  // listens any more.
  const int closedPort = [] {
    TestHttpServer gone([](const ReceivedRequest&) { return Reply::Status(200); });
    return gone.port();
  }();
  const Status refused = Put("http://127.0.0.1:" + std::to_string(closedPort) + "/p");
  EXPECT_EQ(StatusOf(refused), -1);
}

TEST_F(RequestTest, OneTimeLimitSpansTheWholeChain) {
  Limit(std::chrono::milliseconds(1500));
  // Each hop alone fits the limit, both together do not.
  TestHttpServer server([](const ReceivedRequest& r) {
    // The first answer comes at about 900 ms and the second would come at 1800 ms, past the limit
    // of 1500. Time runs out during the second hop, so the error names /b. A limit that restarted
    // per hop would let the request succeed.
    Reply reply = r.target == "/a" ? Reply::Redirect(307, "/b") : Reply::Status(200);
    reply.delay = std::chrono::milliseconds(900);
    return reply;
  });
  const Status s = Put(server.Url("/a"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "Put \"" + server.Url("/b") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST_F(RequestTest, TheLimitCoversReadingTheBody) {
  Limit(std::chrono::milliseconds(500));
  TestHttpServer server([](const ReceivedRequest&) {
    // Seven of the 100 announced bytes arrive and then nothing. The status is already known when
    // the limit strikes, so the outcome is the rejection with the part that came, not a timeout
    // error.
    return Reply{"HTTP/1.1 503 X\r\nContent-Length: 100\r\n\r\npartial", Reply::After::kHang};
  });
  const Status s = Put(server.Url("/p"));
  ASSERT_EQ(StatusOf(s), 503);
  EXPECT_EQ(s.error().Find<HTTPError>()->Body, "partial");
}

TEST_F(RequestTest, ShutdownAbortsARequestInFlight) {
  Limit(std::chrono::hours(1));  // only the abort can end this request
  TestHttpServer silent([](const ReceivedRequest&) { return Reply::Hang(); });
  // Put blocks this thread, so the cancellation has to come from another one. It waits until the
  // server has the request; cancelling earlier would test a request that had not left yet.
  std::thread signal([&] {
    silent.AwaitRequests(1);
    ctx_.CancelForSignal(SIGTERM);
  });
  const Status s = Put(silent.Url("/p"));
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  signal.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Put \"" + silent.Url("/p") + "\": terminated signal received");
  // The abort must also drop the connection, not just return to the caller and leave the transfer
  // open.
  silent.AwaitClientClose();
}

TEST_F(RequestTest, ConnectionsAreKeptAlive) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply::Status(200, "ok"); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Put(server.Url("/p")).ok());
  // Five requests over one connection, which therefore outlives the single request and stays with
  // the uploader.
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(RequestTest, AConnectionIdleForItsLimitIsClosed) {
  // The idle limit of 300 ms is far below the request's 30 seconds, so a close seen by the server
  // comes from the idle limit.
  uploader_ = std::make_unique<Uploader>(
      "", ProxyConfig::FromEnvironment(NoEnvironment), std::chrono::seconds(30),
      TransportLimits{.tlsHandshake = 10s, .idleConnection = 300ms});
  TestHttpServer server([](const ReceivedRequest&) { return Reply::Status(200, "ok"); });
  ASSERT_TRUE(Put(server.Url("/p")).ok());
  // Waiting here puts the close before the second request, which then has to open connection
  // number two.
  server.AwaitClientClose();  // without the limit it would stay open for good
  ASSERT_TRUE(Put(server.Url("/p")).ok());
  EXPECT_EQ(server.Connections(), 2);
}

// More requests at once than the client has connections: the ones that wait
// for a connection still get their whole time once they have one.
TEST_F(RequestTest, WaitingForAConnectionDoesNotCountAgainstTheLimit) {
  TestHttpServer server([](const ReceivedRequest&) {
    Reply slow = Reply::Status(200, "ok");
    slow.delay = 1200ms;
    return slow;
  });
  Limit(2s);
  // Twice as many requests as connections makes half of them wait about 1.2 s for a free one. With
  // their own 1.2 s that is 2.4 s, over the 2 s limit if waiting counted.
  const std::size_t n = 2 * Transport::kMaxConnections;
  std::vector<std::string> failures;
  boost::asio::io_context io;
  for (std::size_t i = 0; i < n; ++i) {
    // Put would block and send one at a time, so the requests run as coroutines on one io_context.
    // They share this thread, which is why failures needs no lock, and the locals they refer to
    // live until io.run() returns, once the last has finished.
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          const Status s = co_await uploader_->sendRequest(
              ctx_, server.Url("/p"), std::make_shared<const std::string>("{}"), "application/json",
              "k");
          if (!s.ok()) failures.push_back(s.error().text());
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_EQ(server.Requests().size(), n);
}

// A server that takes the connection and never answers the TLS greeting
// holds an attempt for the handshake's limit, not the request's.
TEST_F(RequestTest, TheTlsHandshakeHasALimitOfItsOwn) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so bind picks a free one, and getsockname below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the TCP handshake alone
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // With an hour for the request, the 500 ms for the handshake is what ends the attempt; if it
  // were not applied, the test would hang.
  uploader_ =
      std::make_unique<Uploader>("", ProxyConfig::FromEnvironment(NoEnvironment),
                                 std::chrono::hours(1), TransportLimits{.tlsHandshake = 500ms});
  const Status s = Put("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/p");
  ::close(listener);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text(), HasSubstr("TLS handshake timeout"));
  EXPECT_EQ(StatusOf(s), -1);
}

// An error answer is kept up to its limit and no further, however long it
// is and whatever it inflates to; the limit is noted so that the record can
// say how much was left out.
TEST_F(RequestTest, AnErrorBodyIsKeptUpToItsLimit) {
  // 8 << 20 is 8388608 bytes. It is a constant, which is what lets the braces in
  // std::int64_t{huge} below convert it; a value known only at run time would be a narrowing
  // error.
  const std::size_t huge = 8 << 20;
  TestHttpServer server([&](const ReceivedRequest& r) {
    if (r.target == "/long") return Reply::Status(500, std::string(huge, 'e'));
    return Reply::Status(500, testing::GzipBomb(1 + 258 * 260000, 'z'),
                         "Content-Encoding: gzip\r\n");
  });
  const Status longOne = Put(server.Url("/long"));
  ASSERT_EQ(StatusOf(longOne), 500);
  EXPECT_EQ(longOne.error().Find<HTTPError>()->Body, std::string(kMaxErrorBody, 'e'));
  EXPECT_EQ(longOne.error().Find<HTTPError>()->BodyLength, std::int64_t{huge});  // as announced
  const Status bomb = Put(server.Url("/bomb"));
  ASSERT_EQ(StatusOf(bomb), 500);
  EXPECT_EQ(bomb.error().Find<HTTPError>()->Body, std::string(kMaxErrorBody, 'z'));
  // Content-Length counts the compressed bytes here, so it cannot serve as the length of the
  // decoded body.
  EXPECT_EQ(bomb.error().Find<HTTPError>()->BodyLength, -1);  // what it inflates to is unknown
}

// A server may echo the request's headers: the key never leaves the
// transport in a rejection, not even its start where the body was cut.
TEST_F(RequestTest, ARejectionNeverCarriesTheKey) {
  const std::string key = "s3cret-key-0123456789";
  const std::string filler(kMaxErrorBody - 10, 'x');
  const std::string cutInside = filler + key + " and more";
  TestHttpServer server([&](const ReceivedRequest& r) {
    if (r.target == "/cut") return Reply::Status(400, cutInside);
    return Reply::Status(400, "you sent: " + std::string(r.Header("Authorization")));
  });
  const Status echoed = Put(server.Url("/echo"), "{}", key);
  ASSERT_EQ(StatusOf(echoed), 400);
  EXPECT_EQ(echoed.error().text(), "HTTP Error: status code 400, body: you sent: Bearer ********");
  EXPECT_EQ(echoed.error().Find<HTTPError>()->BodyLength, 25);
  const Status cut = Put(server.Url("/cut"), "{}", key);
  ASSERT_EQ(StatusOf(cut), 400);
  EXPECT_EQ(cut.error().Find<HTTPError>()->Body, filler + "********");
  EXPECT_EQ(cut.error().Find<HTTPError>()->BodyLength,
            static_cast<std::int64_t>(cutInside.size()) - 2);
}

TEST_F(RequestTest, TheLimitCoversReadingACompressedBody) {
  Limit(std::chrono::milliseconds(500));
  TestHttpServer server([](const ReceivedRequest&) {
    // The gzip stream has no end, so the decoder must hand over what it has unpacked so far;
    // waiting for the end of the stream would lose "partial".
    return Reply{"HTTP/1.1 503 X\r\nContent-Encoding: gzip\r\nContent-Length: 100000\r\n\r\n" +
                     testing::GzipUnfinished("partial"),
                 Reply::After::kHang};
  });
  const Status s = Put(server.Url("/p"));
  ASSERT_EQ(StatusOf(s), 503);
  EXPECT_EQ(s.error().Find<HTTPError>()->Body, "partial");
}

// The status is the one libcurl read, which decides how it goes on: a
// status line that libcurl accepts is never read as another status here.
TEST_F(RequestTest, StatusLinesCountAsLibcurlReadsThem) {
  // The lines vary in what stands before the status (two spaces, or a space and a tab), in the
  // version, and in whether a reason phrase follows.
  struct Case {
    std::string statusLine;
    std::int64_t outcome;  // 0 success, else the HTTPError's status
  } cases[] = {
      {"HTTP/1.1  200 OK", 0}, {"HTTP/1.1 \t201 Created", 0}, {"HTTP/1.1  404 Not Found", 404},
      {"HTTP/1.0 200", 0},     {"HTTP/1.1 500", 500},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const ReceivedRequest&) {
      return Reply{c.statusLine + "\r\nContent-Length: 0\r\n\r\n"};
    });
    EXPECT_EQ(StatusOf(Put(server.Url("/p"))), c.outcome) << c.statusLine;
    // One request per case shows that an odd status line does not make the client send the PUT
    // again.
    EXPECT_EQ(server.Requests().size(), 1u) << c.statusLine;
  }
}

TEST_F(RequestTest, HeadersTooLargeAreReportedAsSuch) {
  // 10 << 20 is 10485760 bytes, far over the 100 KiB allowed for a line. It is tried both as a
  // header and as the reason phrase, and the 200 in front must not turn either into a success.
  const std::string huge(10 << 20, 'a');
  for (const std::string& head : {"HTTP/1.1 200 OK\r\nX-Big: " + huge, "HTTP/1.1 200 " + huge}) {
    TestHttpServer server(
        [&](const ReceivedRequest&) { return Reply{head + "\r\nContent-Length: 0\r\n\r\n"}; });
    const Status s = Put(server.Url("/p"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(),
              "Put \"" + server.Url("/p") +
                  "\": the answer's headers are too large (a line longer than 100 KiB)");
  }
}

// A kept-alive connection that a new request has taken up is no longer
// idle: the sweep must not cut it under the request, or curl sends the PUT
// a second time on a new connection.
TEST_F(RequestTest, AConnectionInUseIsNeverClosedAsIdle) {
  uploader_ = std::make_unique<Uploader>(
      "", ProxyConfig::FromEnvironment(NoEnvironment), std::chrono::seconds(30),
      TransportLimits{.tlsHandshake = 10s, .idleConnection = 300ms});
  TestHttpServer server([](const ReceivedRequest& r) {
    Reply reply = Reply::Status(200, "ok");
    // The second request starts about 200 ms after the first ended and lasts 600 ms. An idle clock
    // still running from the first would strike at 300 ms, in the middle of it.
    if (r.target == "/second") reply.delay = 600ms;
    return reply;
  });
  ASSERT_TRUE(Put(server.Url("/first")).ok());
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(Put(server.Url("/second")).ok());
  // A PUT cut off and sent again would show up as a third request.
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace tavel
