/*
 * Drives HttpClient against local fake servers over plain HTTP and TLS. A test scripts answers by
 * method and path with on(), sends through the client, then checks both the returned Result and
 * the requests the server recorded. The fixture shares one server and one client within a test.
 * Recorded requests pile up until clearRequests(), so tests that send several times clear them or
 * count from a baseline. An answer of any status is a success; a failed call carries a message
 * that starts with the method, its first letter alone capitalised, and the quoted URL.
 */
#include "core/http_client.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/tls_fake_server.h"

namespace ostik {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::TlsFakeServer;

// Proxy settings of the machine running the tests must not steer these requests.
class HttpClientTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the proxy variables are already
  // unset when the server and client are constructed, and these overrides outlive both.
  ScopedEnv httpProxy_{"HTTP_PROXY", std::nullopt};
  ScopedEnv httpProxyLower_{"http_proxy", std::nullopt};
  ScopedEnv httpsProxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv httpsProxyLower_{"https_proxy", std::nullopt};
  FakeHttpServer server_;
  // The timeout for ordinary calls; tests about timing build a client of their own.
  HttpClient client_{5s};
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::string body;
  };
  // The body does not depend on the method: PATCH goes out empty, and DELETE is tried both with
  // and without one.
  const std::vector<Case> cases = {
      {"GET", ""},   {"POST", R"({"a":1})"},          {"PUT", "put-body"},
      {"PATCH", ""}, {"DELETE", R"({"repo":"o/r"})"}, {"DELETE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // Each round expects exactly one recorded request, so those of the round before have to go
    // first.
    server_.clearRequests();
    HttpRequest request;
    request.method = c.method;
    request.url = server_.url() + "/things?x=1";
    request.headers = {{"Authorization", "token abc"}, {"X-Empty", ""}};
    request.body = c.body;
    auto response = client_.send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 200);

    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/things?x=1");
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Authorization"), "token abc");
    EXPECT_EQ(seen[0].header("Expect"), "");
    // No form content type is made up for a body the caller did not type,
    // nor an Accept header the caller did not choose.
    EXPECT_EQ(seen[0].header("Content-Type"), "");
    // Walks the raw header list instead of asking header(), because comparing with an empty string
    // would let an Accept line with an empty value pass.
    for (const auto& header : seen[0].headers)
      EXPECT_NE(text::toLowerAscii(header.first), "accept");
  }
}

TEST_F(HttpClientTest, SpacesAndNonAsciiInThePathArePercentEncoded) {
  // The two escapes are the UTF-8 bytes of one accented letter, and each byte becomes its own %XX
  // group. The second escape ends at the question mark, which is not a hex digit.
  auto response = client_.get(server_.url() + "/workflows/build and test.yml/caf\xc3\xa9?q=a b");
  ASSERT_TRUE(response.ok()) << response.error().message();
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A space in the query also becomes %20, not a plus sign, while the ?, = and / that structure
  // the URL stay as they are.
  EXPECT_EQ(seen[0].target, "/workflows/build%20and%20test.yml/caf%C3%A9?q=a%20b");
}

TEST_F(HttpClientTest, PostJsonSendsContentTypeAndLargeBodyWithoutExpect) {
  // 3 MiB, or 3145728 bytes: large enough that some HTTP clients would first ask for permission
  // with an Expect header.
  std::string big(3 << 20, 'x');
  auto response = client_.postJson(server_.url() + "/register", big,
                                   {{"X-Extra", "1"}, {"Accept", "application/json"}});
  ASSERT_TRUE(response.ok()) << response.error().message();
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Extra"), "1");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Expect"), "");
  EXPECT_EQ(seen[0].body.size(), big.size());
}

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBodyOfAnyStatus) {
  // Statuses in the 400s still give an ok() Result; callers have to look at status themselves.
  server_.on("GET", "/teapot", FakeAnswer{418, "short and stout", {{"X-Answer", "yes"}}});
  server_.on("GET", "/missing", FakeAnswer{404, "nope\n"});
  auto teapot = client_.get(server_.url() + "/teapot");
  ASSERT_TRUE(teapot.ok()) << teapot.error().message();
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(teapot->body, "short and stout");
  // Header lookup ignores case, and an absent header reads as an empty string rather than an
  // error.
  EXPECT_EQ(teapot->header("x-answer"), "yes");
  EXPECT_EQ(teapot->header("X-ANSWER"), "yes");
  EXPECT_EQ(teapot->header("X-Absent"), "");

  auto missing = client_.get(server_.url() + "/missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope\n");
}

TEST_F(HttpClientTest, HeadReturnsHeadersWithoutBody) {
  // The answer is scripted with a body on purpose, so the empty body expected below shows that
  // none is returned for HEAD.
  server_.on("HEAD", "/h", FakeAnswer{200, "ignored body", {{"X-Head", "1"}}});
  HttpRequest request;
  request.method = "HEAD";
  request.url = server_.url() + "/h";
  auto response = client_.send(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("X-Head"), "1");
  EXPECT_EQ(response->body, "");
}

TEST_F(HttpClientTest, TimeoutEndsASlowRequest) {
  server_.on("GET", "/slow", FakeAnswer{.status = 200, .delay = 3s});
  HttpClient quick(200ms);
  auto started = std::chrono::steady_clock::now();
  auto response = quick.get(server_.url() + "/slow");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.ok());
  // The bound lies between the client's 200 ms and the server's 3 s delay: staying under it shows
  // that the client gave up and did not wait for the answer.
  EXPECT_LT(took, 2s);
  const std::string prefix = "Get \"" + server_.url() + "/slow\": ";
  EXPECT_EQ(response.error().message().substr(0, prefix.size()), prefix)
      << response.error().message();
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos)
      << response.error().message();
}

// Whether a peer may have acted on a request whose answer never came: the
// request left whole when the answer was awaited, and did not when no
// connection was made.
TEST_F(HttpClientTest, TellsWhetherTheRequestLeftAlsoWhenTheAnswerNeverCame) {
  // The 3 s delay outlasts the 500 ms timeout but not the 10 s one. In the cancelled case an
  // answer would therefore arrive if cancelAll() had no effect, and the call would wrongly count
  // as answered.
  server_.on("POST", "/slow", FakeAnswer{.status = 200, .delay = 3s});
  server_.on("POST", "/quick", FakeAnswer{.status = 500, .body = "no"});
  std::string closed;
  {
    // The server lives only for this block. Its URL is kept, and once the server is gone the port
    // no longer has a listener, so connecting there fails.
    FakeHttpServer gone;
    closed = gone.url() + "/wakeup";
  }
  HttpRequest request;
  request.method = "POST";
  request.body = std::string(100 * 1024, 'x');  // more than one write

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    bool cancel;  // cancelAll once the request arrived
    // Expected response.ok(), which is true for the 500 as well; the next field is what send()
    // should report through its out-parameter.
    bool answered;
    bool written;
  };
  const std::vector<Case> cases = {
      {"answered, even with a refusal", server_.url() + "/quick", 5s, false, true, true},
      {"the answer timed out", server_.url() + "/slow", 500ms, false, false, true},
      {"cancelled while awaiting the answer", server_.url() + "/slow", 10s, true, false, true},
      {"no connection", closed, 5s, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A client per case gives each its own timeout and confines cancelAll() to the request under
    // test.
    const HttpClient client(c.timeout);
    request.url = c.url;
    // Earlier cases leave their requests on the server. When the cancelled case starts, two are
    // already recorded, so its canceller waits for the third before it acts.
    const std::size_t before = server_.requests().size();
    std::thread canceller;
    if (c.cancel) {
      // Cancelling has to come from a second thread, since send() blocks this one until the call
      // ends.
      canceller = std::thread([&] {
        (void)server_.waitForRequests(before + 1, 5s);
        client.cancelAll();
      });
    }
    // Starts as the opposite of what is expected, so the check fails if send() leaves the flag
    // untouched.
    bool written = !c.written;
    Result<HttpResponse> response = client.send(request, &written);
    // The thread refers to locals of this round, and destroying a thread that is still joinable
    // terminates the program, so it is joined before any check.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(response.ok(), c.answered);
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(HttpClientTest, RefusedConnectionNamesMethodAndUrl) {
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.url() + "/wakeup";
  }
  auto response = client_.postJson(url, "{}");
  ASSERT_FALSE(response.ok());
  const std::string& message = response.error().message();
  const std::string prefix = "Post \"" + url + "\": ";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
  // Leaves out the first letter to accept both "Connect" and "connect"; the rest of the wording is
  // not pinned down.
  EXPECT_NE(message.find("onnect"), std::string::npos) << message;
}

TEST_F(HttpClientTest, FollowsRedirectsLikeABrowser) {
  // Registered for any method because the redirected request may arrive with another one than was
  // sent.
  server_.on("*", "/found", FakeAnswer{302, "", {{"Location", "/target"}}});
  server_.on("*", "/temporary", FakeAnswer{307, "", {{"Location", "/target"}}});
  server_.on("*", "/target", FakeAnswer{200, "arrived"});

  // 302 turns a POST into a GET without body; 307 repeats it unchanged.
  auto found = client_.postJson(server_.url() + "/found", R"({"x":1})");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->body, "arrived");
  auto afterFound = server_.requestsTo("/target");
  ASSERT_EQ(afterFound.size(), 1u);
  EXPECT_EQ(afterFound[0].method, "GET");
  EXPECT_EQ(afterFound[0].body, "");
  // The content type goes together with the body it described.
  EXPECT_EQ(afterFound[0].header("Content-Type"), "");

  // Forgets the first arrival at /target, so that the count of one below refers to the PUT alone.
  server_.clearRequests();
  HttpRequest put{"PUT", server_.url() + "/temporary", {{"Content-Type", "text/plain"}}, "payload"};
  auto temporary = client_.send(put);
  ASSERT_TRUE(temporary.ok()) << temporary.error().message();
  auto afterTemporary = server_.requestsTo("/target");
  ASSERT_EQ(afterTemporary.size(), 1u);
  EXPECT_EQ(afterTemporary[0].method, "PUT");
  EXPECT_EQ(afterTemporary[0].body, "payload");
}

TEST_F(HttpClientTest, RedirectLoopStopsAfterTenAndCredentialsStayOnTheirHost) {
  server_.on("GET", "/loop", FakeAnswer{302, "", {{"Location", "/loop"}}});
  auto loop = client_.get(server_.url() + "/loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(),
            "Get \"" + server_.url() + "/loop\": stopped after 10 redirects");
  // The first request plus the ten redirects that were followed; the eleventh redirect is refused
  // without another request.
  EXPECT_EQ(server_.requestCount(), 11u);

  // "localhost" is another host than "127.0.0.1": the token is not passed on.
  FakeHttpServer other;
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/landing";
  server_.on("GET", "/away", FakeAnswer{302, "", {{"Location", elsewhere}}});
  server_.on("GET", "/near", FakeAnswer{302, "", {{"Location", "/landing"}}});
  auto away =
      client_.get(server_.url() + "/away", {{"Authorization", "token secret"}, {"X-Keep", "1"}});
  ASSERT_TRUE(away.ok()) << away.error().message();
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].header("Authorization"), "");
  EXPECT_EQ(landed[0].header("X-Keep"), "1");

  // A relative Location stays on the same host and port, so here the token is expected to arrive.
  server_.clearRequests();
  auto near = client_.get(server_.url() + "/near", {{"Authorization", "token secret"}});
  ASSERT_TRUE(near.ok());
  auto nearLanded = server_.requestsTo("/landing");
  ASSERT_EQ(nearLanded.size(), 1u);
  EXPECT_EQ(nearLanded[0].header("Authorization"), "token secret");
}

TEST_F(HttpClientTest, CredentialsStayWithinTheirOrigin) {
  // Another port on the same host is another origin, and so is plain http
  // after https: Authorization, Cookie and the headers the caller marks are
  // dropped; other headers follow.
  FakeHttpServer otherPort;
  TlsFakeServer secure;
  // Without this the client would reject the TLS server's certificate, and the downgrade case
  // would fail before any redirect.
  ScopedEnv trusted("SSL_CERT_FILE", TlsFakeServer::caFile());
  const std::string landing = otherPort.url() + "/landing";
  server_.on("GET", "/port", FakeAnswer{302, "", {{"Location", landing}}});
  secure.on("GET", "/downgrade", FakeAnswer{302, "", {{"Location", landing}}});
  server_.on("GET", "/same", FakeAnswer{307, "", {{"Location", server_.url() + "/landing"}}});

  HttpRequest request;
  request.headers = {{"Authorization", "token secret"},
                     {"Cookie", "session=1"},
                     {"X-Api-Key", "key"},
                     {"X-Keep", "1"}};
  // Written in lower case while the header itself is X-Api-Key: marked names are matched without
  // regard to case.
  request.credentialHeaders = {"x-api-key"};
  for (const std::string& start : {server_.url() + "/port", secure.url() + "/downgrade"}) {
    SCOPED_TRACE(start);
    otherPort.clearRequests();
    request.url = start;
    auto response = client_.send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    auto landed = otherPort.requests();
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].header("Authorization"), "");
    EXPECT_EQ(landed[0].header("Cookie"), "");
    EXPECT_EQ(landed[0].header("X-Api-Key"), "");
    EXPECT_EQ(landed[0].header("X-Keep"), "1");
  }

  // The same request object is sent a third time and its credentials still arrive, so dropping
  // them on the earlier redirects did not alter the caller's headers.
  request.url = server_.url() + "/same";
  ASSERT_TRUE(client_.send(request).ok());
  auto kept = server_.requestsTo("/landing");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].header("Authorization"), "token secret");
  EXPECT_EQ(kept[0].header("Cookie"), "session=1");
  EXPECT_EQ(kept[0].header("X-Api-Key"), "key");
}

TEST_F(HttpClientTest, HeadersThatBreakTheirLineAreRefusedUnsentAndUnshown) {
  // The reason names the header when only its value is at fault, but not when the name itself
  // holds the forbidden character.
  struct Case {
    std::string name;
    std::string value;
    std::string reason;
  };
  const std::string valueBreaks =
      R"(refused header "Authorization": its value holds CR, LF or NUL)";
  const std::string nameBreaks = "refused a header whose name holds CR, LF or NUL";
  // The two strings with a NUL need an explicit length, as construction from a literal alone would
  // stop at the NUL. "token s3cret" is 12 characters, the NUL makes 13 and "tail" 17.
  const Case cases[] = {
      {"Authorization", "token s3cret\r\nX-Admin: 1", valueBreaks},
      {"Authorization", "token s3cret\nX-Admin: 1", valueBreaks},
      {"Authorization", "token s3cret\r", valueBreaks},
      {"Authorization", std::string("token s3cret\0tail", 17), valueBreaks},
      {"X-A\r\nX-Admin", "s3cret", nameBreaks},
      {std::string("X\0s3cret", 8), "1", nameBreaks},
  };
  for (const Case& c : cases) {
    // Quoted so that the control characters do not break up the trace output.
    SCOPED_TRACE(text::quote(c.name + ": " + c.value));
    HttpRequest request;
    request.method = "POST";
    request.url = server_.url() + "/comments";
    // The offending header comes second, so a check of the first header alone would not be enough.
    request.headers = {{"Accept", "application/json"}, {c.name, c.value}};
    auto response = client_.send(request);
    ASSERT_FALSE(response.ok());
    // Compares the whole message, which also proves that the refused value does not appear in it.
    EXPECT_EQ(response.error().message(), "Post \"" + request.url + "\": " + c.reason);
  }
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(HttpClientTest, AnAnswerBeyondItsLimitFailsTheCall) {
  const std::size_t limit = 32 * 1024;  // a header line longer than 64 KiB cannot be served
  server_.on("GET", "/small", FakeAnswer{200, std::string(limit / 2, 'x')});
  // 32769 bytes, one past the limit.
  server_.on("GET", "/big-body", FakeAnswer{200, std::string(limit + 1, 'x')});
  // The filler value alone is 32768 bytes, so with its name and the status line the head passes
  // the limit although the body is empty: the head counts too.
  server_.on("GET", "/big-head", FakeAnswer{200, "", {{"X-Filler", std::string(limit, 'h')}}});
  server_.on("GET", "/huge", FakeAnswer{200, std::string(kDefaultAnswerLimit + 1, 'x')});

  HttpRequest request;
  request.answerLimit = limit;
  request.url = server_.url() + "/small";
  auto small = client_.send(request);
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->body.size(), limit / 2);

  // A part is not kept either: the answer was refused, not cut short.
  request.keepPartialAnswer = true;
  for (const char* path : {"/big-body", "/big-head"}) {
    request.url = server_.url() + path;
    auto refused = client_.send(request);
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_EQ(refused.error().message(),
              "Get \"" + request.url + "\": answer larger than 32768 bytes");
  }

  // get() is given no limit here, so the default of 16 MiB applies, and the scripted body is one
  // byte larger.
  auto huge = client_.get(server_.url() + "/huge");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(),
            "Get \"" + server_.url() + "/huge\": answer larger than 16777216 bytes");
}

TEST_F(HttpClientTest, LoopbackIsNeverProxiedOtherHostsAre) {
  FakeHttpServer proxy;
  // The fixture's client already exists at this point, so the test relies on the proxy variables
  // being read when a request is sent, not when the client is built.
  ScopedEnv viaProxy("HTTP_PROXY", proxy.url());
  // Exemptions set on the machine could otherwise send the second request past the proxy.
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  ScopedEnv noProxyLower("no_proxy", std::nullopt);

  auto direct = client_.get(server_.url() + "/direct");
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(proxy.requestCount(), 0u);

  // A name that is never resolved here: the proxy gets the whole URL.
  auto proxied = client_.get("http://ostik-proxy-test.invalid/via");
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A proxied request carries the absolute URL as its target, while the fake server still splits
  // off the path.
  EXPECT_EQ(seen[0].target, "http://ostik-proxy-test.invalid/via");
  EXPECT_EQ(seen[0].path, "/via");
}

TEST_F(HttpClientTest, TlsTrustsTheCaNamedBySslCertFileOnly) {
  TlsFakeServer secure;
  secure.on("GET", "/version", FakeAnswer{200, R"({"version":"1"})"});
  {
    ScopedEnv untrusted("SSL_CERT_FILE", std::nullopt);
    auto refused = client_.get(secure.url() + "/version");
    ASSERT_FALSE(refused.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the TLS reason that follows is left open.
    EXPECT_EQ(refused.error().message().rfind("Get \"" + secure.url() + "/version\": ", 0), 0u)
        << refused.error().message();
    // The handshake fails before any HTTP is sent, so the server has no request to record.
    EXPECT_EQ(secure.requestCount(), 0u);
  }
  // The same client now succeeds, so the CA file must be looked up again for later requests and an
  // earlier refusal must not stick.
  ScopedEnv trusted("SSL_CERT_FILE", TlsFakeServer::caFile());
  auto accepted = client_.get(secure.url() + "/version");
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->body, R"({"version":"1"})");
  // The certificate names localhost as well as the address.
  auto byName = client_.get("https://localhost:" + std::to_string(secure.port()) + "/version");
  ASSERT_TRUE(byName.ok()) << byName.error().message();
}

TEST_F(HttpClientTest, AnAnswerCutShortIsAnErrorUnlessThePartIsWanted) {
  TlsFakeServer secure;
  ScopedEnv trusted("SSL_CERT_FILE", TlsFakeServer::caFile());
  // Of the 10 bytes of "forbidden!" only the first 5 arrive before the connection ends, which is
  // why "forbi" is expected below.
  secure.on("GET", "/cut", FakeAnswer{.status = 403, .body = "forbidden!", .cutShort = true});

  auto strict = client_.get(secure.url() + "/cut");
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message().rfind("Get \"" + secure.url() + "/cut\": ", 0), 0u)
      << strict.error().message();

  HttpRequest request;
  request.url = secure.url() + "/cut";
  request.keepPartialAnswer = true;
  auto partial = client_.send(request);
  ASSERT_TRUE(partial.ok()) << partial.error().message();
  // The status from the complete head is kept along with the partial body, so a caller can still
  // see the refusal.
  EXPECT_EQ(partial->status, 403);
  EXPECT_EQ(partial->body, "forbi");

  // Without a head there is nothing to keep.
  std::string gone;
  {
    FakeHttpServer closed;
    gone = closed.url() + "/x";
  }
  request.url = gone;
  // keepPartialAnswer is still set from above, yet a failed connection remains an error.
  EXPECT_FALSE(client_.send(request).ok());
}

}  // namespace
}  // namespace ostik
