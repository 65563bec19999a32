/*
 * Sends real HTTP requests to a local fake server to pin down how the outcome of a call is judged
 * and worded. callPeer turns the status into either the response or an error text shaped by the
 * Peer's settings, and callPeerJson also decodes an accepted body into a record type. The tests
 * register an answer, request its URL and compare the result or the message.
 */
#include "core/peer_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_http_server.h"

namespace ostik {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;

// A minimal decoding target: jsonRecord() ties a JSON key to the member, in a table built once on
// first use.
struct Named {
  std::string name;

  static const json::Record<Named>& jsonRecord() {
    static const auto kRecord = json::Record<Named>().field("name", &Named::name);
    return kRecord;
  }
};

TEST(CallPeer, JudgesTheStatusAndWordsARefusalThePeersWay) {
  struct Case {
    Peer peer;
    FakeAnswer answer;
    std::string refusal;  // empty: accepted
  };
  // By default 300 is already refused, while refusedFrom = 400 lets 304 pass. The body is trimmed
  // unless trimBody is false, and without a name the message starts at "HTTP".
  const Case cases[] = {
      {Peer{.name = "Forgejo"}, {201, "{}"}, ""},
      {Peer{.name = "Forgejo"}, {422, "\n  locked \n"}, "Forgejo returned HTTP 422: locked"},
      {Peer{.name = "relay", .trimBody = false},
       {404, " gone\n"},
       "relay returned HTTP 404:  gone\n"},
      {Peer{.trimBody = false}, {500, "down\n"}, "HTTP 500: down\n"},
      {Peer{.name = "slot"}, {300, ""}, "slot returned HTTP 300: "},
      {Peer{.refusedFrom = 400}, {304, ""}, ""},
      {Peer{.refusedFrom = 400}, {400, " bad "}, "HTTP 400: bad"},
  };
  FakeHttpServer server;
  const HttpClient client(std::chrono::seconds(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    // The same path is registered anew in each round, so the latest answer has to win.
    server.on("*", "/call", c.answer);
    HttpRequest request;
    request.url = server.url() + "/call";
    Result<HttpResponse> response = callPeer(client, request, c.peer);
    if (c.refusal.empty()) {
      ASSERT_TRUE(response.ok()) << response.error().message();
      EXPECT_EQ(response->body, c.answer.body);
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().message(), c.refusal);
    }
  }
}

TEST(CallPeer, DecodesAnAcceptedAnswerAndNamesWhatIsNotJson) {
  FakeHttpServer server;
  // The key "other" has no field in Named and must not make decoding fail.
  server.on("GET", "/good", FakeAnswer{200, R"({"name":"ostik","other":1})"});
  server.on("GET", "/bad", FakeAnswer{200, "<html>"});
  // The status is judged before the body is decoded, so this gives the refusal text and not a
  // parse error.
  server.on("GET", "/refused", FakeAnswer{403, "<html>"});
  const HttpClient client(std::chrono::seconds(5));
  const Peer peer{.name = "Matrix"};
  auto get = [&](const std::string& path) {
    HttpRequest request;
    request.url = server.url() + path;
    return callPeerJson<Named>(client, request, peer);
  };

  Result<Named> good = get("/good");
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(good->name, "ostik");

  Result<Named> bad = get("/bad");
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.error().message().rfind("parsing response: ", 0), 0u) << bad.error().message();

  Result<Named> refused = get("/refused");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Matrix returned HTTP 403: <html>");

  // Transport failures come back as the client words them.
  server.stop();
  Result<Named> down = get("/good");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("Get \"" + server.url() + "/good\": ", 0), 0u)
      << down.error().message();
}

}  // namespace
}  // namespace ostik
