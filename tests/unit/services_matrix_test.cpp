/*
 * Checks how a text message gets to a Matrix room, from the string helpers that build its URL up
 * to whole sends over HTTP. The first tests call those helpers directly. The later ones put an
 * in-memory homeserver, seeded with one room, behind a local HTTP server, so that a test can
 * compare the request on the wire with the event that was stored and the line that was printed.
 * Rules set with on() answer in place of the in-memory homeserver. Two cases need other transport:
 * a TLS server that cuts its answer short, and a server that has been stopped.
 */
#include "services/matrix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "fakes/fake_matrix.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/serve_fake.h"
#include "support/tls_fake_server.h"

namespace ostik::services {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::ServedFake;
using testing::TlsFakeServer;

TEST(MatrixPathSegment, EscapesEverythingOutsideTheKeptSet) {
  struct Case {
    std::string in, want;
  };
  // Escaping works on bytes, not characters: the two UTF-8 bytes C3 A9 become %C3%A9, with
  // upper-case hex digits. The case with a zero byte passes its length, 3, because a plain literal
  // would end at that byte.
  const Case cases[] = {
      {"!abc123:quillfen.dev", "%21abc123:quillfen.dev"},
      {"#ops:quillfen.dev", "%23ops:quillfen.dev"},
      {"AZaz09-_.~$&+:=@", "AZaz09-_.~$&+:=@"},
      {"a/b?c;d,e%f g", "a%2Fb%3Fc%3Bd%2Ce%25f%20g"},
      {"\"'()*[]", "%22%27%28%29%2A%5B%5D"},
      {"r\xC3\xA9:x", "r%C3%A9:x"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << c.in;
}

TEST(MatrixSendUrl, DropsEveryTrailingSlashOfTheHomeserver) {
  // Zero, one and two trailing slashes must give the same URL. The expected text also shows that
  // the room ID is escaped on the way in, "!r:s" becoming "%21r:s".
  for (std::string base : {"https://m.example", "https://m.example/", "https://m.example//"}) {
    EXPECT_EQ(matrixSendUrl(base, "!r:s", "42"),
              "https://m.example/_matrix/client/v3/rooms/%21r:s/send/m.room.message/42")
        << base;
  }
}

TEST(MatrixTransactionId, IsTheClockInNanosecondsAndNeverRepeats) {
  auto nowNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  int64_t before = nowNs();
  std::string previous = newTransactionId();
  for (int i = 0; i < 1000; ++i) {
    std::string next = newTransactionId();
    // Strictly less, compared as numbers: two calls within one tick of the clock must still give
    // different, rising IDs.
    ASSERT_LT(std::stoll(previous), std::stoll(next));
    previous = next;
  }
  // std::stoll stops at the first character that is no digit, so the comparisons in the loop would
  // accept "12x" as 12. This check rules that out for the last ID.
  ASSERT_EQ(previous.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GE(std::stoll(previous), before);
  // The millisecond of slack admits IDs that run slightly ahead of the clock, as they may when
  // calls come faster than it advances.
  EXPECT_LE(std::stoll(previous), nowNs() + 1000000);
}

TEST(MatrixToken, ComesFromTheEnvironmentOnly) {
  {
    ScopedEnv token("MATRIX_BOT_TOKEN", "syt_abc");
    auto got = resolveMatrixToken();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "syt_abc");
  }
  // A variable that is set but empty counts as no token, with the same message as one that is not
  // set.
  for (std::optional<std::string> value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv token("MATRIX_BOT_TOKEN", value);
    auto got = resolveMatrixToken();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "no Matrix token found; set MATRIX_BOT_TOKEN");
  }
}

// The homeserver's answers come from the in-memory one; only answers no
// server state gives (a bare error page, a body that is no send answer, one
// cut short, a stopped server) are rules of the test's own.
void seed(fakes::FakeMatrix& matrix) {
  // "tok" belongs to a member of the room and "guest" to a known user outside it, so a send can
  // fail for membership (403) as well as for an unknown token (401).
  matrix.addUser("tok", "@bot:quillfen.dev");
  matrix.addUser("guest", "@guest:quillfen.dev");
  matrix.addRoom("!room:quillfen.dev", {"#ops:quillfen.dev"}, {"@bot:quillfen.dev"});
}

// Gives each test a freshly seeded homeserver behind its own HTTP server, and a stream that
// collects what the sends print.
class MatrixSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed(matrix_);
    served_ = testing::serveFake(homeserver_, matrix_);
  }

  fakes::FakeMatrix matrix_;  // outlives the server that answers with it
  FakeHttpServer homeserver_;
  // Members are destroyed in reverse order, so this goes before the server and the homeserver it
  // connects. It starts out empty because SetUp seeds the rooms before serving them.
  ServedFake served_{nullptr};
  std::ostringstream out_;
};

TEST_F(MatrixSendTest, PutsTheMessageAndPrintsTheEventId) {
  Status st = matrixSendMessage(homeserver_.url() + "/", "tok", "!room:quillfen.dev",
                                "line <1>\n\"two\"\n", out_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out_.str(), "$event1\n");

  auto requests = homeserver_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  const std::string prefix = "/_matrix/client/v3/rooms/%21room:quillfen.dev/send/m.room.message/";
  // Must stop the test on a mismatch: substr on the next line throws if the target is shorter than
  // the prefix. What follows the prefix is the transaction ID, digits only.
  ASSERT_EQ(r.target.substr(0, prefix.size()), prefix);
  EXPECT_EQ(r.target.substr(prefix.size()).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"body":"line \u003c1\u003e\n\"two\"\n","msgtype":"m.text"})");

  auto events = matrix_.events("!room:quillfen.dev");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sender, "@bot:quillfen.dev");
  EXPECT_EQ(events[0].content, r.body);
}

TEST_F(MatrixSendTest, EachSendUsesAFreshTransactionId) {
  // The homeserver would answer a reused ID with the first event and drop the message.
  ASSERT_TRUE(matrixSendMessage(homeserver_.url(), "tok", "!room:quillfen.dev", "a", out_).ok());
  // Token, room and text equal those of the first send, so only the transaction ID can tell the
  // two requests apart.
  ASSERT_TRUE(matrixSendMessage(homeserver_.url(), "tok", "!room:quillfen.dev", "a", out_).ok());
  auto requests = homeserver_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].target, requests[1].target);
  EXPECT_EQ(out_.str(), "$event1\n$event2\n");
  EXPECT_EQ(matrix_.events("!room:quillfen.dev").size(), 2u);
}

TEST_F(MatrixSendTest, AnAliasIsResolvedWithoutTheToken) {
  struct Case {
    std::string room;
    std::string want;  // the event's ID and a newline, or the error
  };
  const std::string url = homeserver_.url();
  const Case cases[] = {
      {"#ops:quillfen.dev", "$event1\n"},
      {"#nowhere:quillfen.dev", "room alias #nowhere:quillfen.dev not found on " + url},
      {"#ops",
       R"(resolving room alias #ops: Matrix returned HTTP 400: {"errcode":"M_INVALID_PARAM",)"
       R"("error":"Room alias invalid"})"},
  };
  for (const Case& c : cases) {
    // Requests and output pile up across cases. Clearing both makes requests[0] this case's
    // look-up and out_ this case's event ID alone.
    homeserver_.clearRequests();
    out_.str("");
    Status st = matrixSendMessage(url, "tok", c.room, "hi", out_);
    EXPECT_EQ(st.ok() ? out_.str() : st.error().message(), c.want);
    auto requests = homeserver_.requests();
    ASSERT_GE(requests.size(), 1u) << c.room;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/_matrix/client/v3/directory/room/" + escapePathSegment(c.room));
    EXPECT_EQ(requests[0].header("Authorization"), "");
    // A resolved alias costs two requests, the GET for the look-up and the PUT for the message.
    EXPECT_EQ(requests.size(), st.ok() ? 2u : 1u) << c.room;  // a failed look-up sends nothing
  }
  EXPECT_EQ(matrix_.events("!room:quillfen.dev").size(), 1u);
}

TEST_F(MatrixSendTest, AnswerWithoutEventIdPrintsAnEmptyLine) {
  // The rule answers before the in-memory homeserver does, so a 200 can come back without any
  // event ID.
  homeserver_.on("PUT", "*", {200, "{}"});
  ASSERT_TRUE(matrixSendMessage(homeserver_.url(), "tok", "!room:quillfen.dev", "a", out_).ok());
  EXPECT_EQ(out_.str(), "\n");
  // Members beside "event_id" are skipped.
  homeserver_.on("PUT", "*", {200, R"({"event_id":"$ev1:quillfen.dev","other":1})"});
  ASSERT_TRUE(matrixSendMessage(homeserver_.url(), "tok", "!room:quillfen.dev", "a", out_).ok());
  // The stream was not cleared, so the leading newline is the first send's output.
  EXPECT_EQ(out_.str(), "\n$ev1:quillfen.dev\n");
}

TEST_F(MatrixSendTest, FailuresNameTheHomeserverOrTheAnswer) {
  struct Case {
    std::optional<FakeAnswer> answer;  // a rule over the fake; none: the fake answers
    std::string token;
    std::string room;
    int sendsAllowed;  // before the homeserver's rate limit; -1: no limit
    std::string want;  // the message, or the prefix of a decoding error
  };
  const std::string room = "!room:quillfen.dev";
  // Any status from 300 up fails here with the body quoted, even an empty one. A 200 fails only
  // when its body does not decode: "<html>" is no JSON, and 7 is no string for "event_id".
  const Case cases[] = {
      {std::nullopt, "guest", room, -1,
       R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN",)"
       R"("error":"User @guest:quillfen.dev not in room !room:quillfen.dev"})"},
      {std::nullopt, "tok", "!gone:quillfen.dev", -1,
       R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN",)"
       R"("error":"User @bot:quillfen.dev not in room !gone:quillfen.dev"})"},
      {std::nullopt, "stale", room, -1,
       R"(Matrix returned HTTP 401: {"errcode":"M_UNKNOWN_TOKEN",)"
       R"("error":"Unrecognised access token"})"},
      {std::nullopt, "tok", room, 0,
       R"(Matrix returned HTTP 429: {"errcode":"M_LIMIT_EXCEEDED",)"
       R"("error":"Too Many Requests","retry_after_ms":1000})"},
      // A proxy's error page, quoted trimmed.
      {FakeAnswer{502, " \n<html>Bad Gateway</html>\n\t"}, "tok", room, -1,
       "Matrix returned HTTP 502: <html>Bad Gateway</html>"},
      {FakeAnswer{300, ""}, "tok", room, -1, "Matrix returned HTTP 300: "},
      {FakeAnswer{200, "<html>"}, "tok", room, -1, "parsing response: "},
      {FakeAnswer{200, R"({"event_id":7})"}, "tok", room, -1, "parsing response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case builds its own homeserver and server, since a send limit or a catch-all rule left
    // over from one case would decide the next.
    fakes::FakeMatrix matrix;
    seed(matrix);
    matrix.limitSends(c.sendsAllowed);
    FakeHttpServer homeserver;
    ServedFake served = testing::serveFake(homeserver, matrix);
    if (c.answer) homeserver.on("*", "*", *c.answer);
    Status st = matrixSendMessage(homeserver.url(), c.token, c.room, "a", out_);
    ASSERT_FALSE(st.ok());
    // Only the prefix is pinned for decoding errors. The size check below makes sure that some
    // reason follows it, without fixing the decoder's wording.
    if (c.want == "parsing response: ") {
      EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
      ASSERT_NE(st.error().cause(), nullptr);  // the decoder's reason stays attached
      EXPECT_GT(st.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_TRUE(matrix.events(room).empty());
  }
  // No case clears the stream, so this one check shows that none of the failures printed anything.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(MatrixSendTest, AnAnswerCutShortIsJudgedByItsStatus) {
  TlsFakeServer secure;
  // Makes the client accept the fake server's certificate. Without it the send would end in a TLS
  // error before any status arrived.
  ScopedEnv trust("SSL_CERT_FILE", TlsFakeServer::caFile());
  secure.setDefault({.status = 403, .body = "M_FORBIDDEN!", .cutShort = true});
  Status st = matrixSendMessage(secure.url(), "t", "!r:s", "a", out_);
  ASSERT_FALSE(st.ok());
  // Of the 12 characters of "M_FORBIDDEN!" the first 6 arrive. The message keeps the status and
  // that part instead of reporting a read error.
  EXPECT_EQ(st.error().message(), "Matrix returned HTTP 403: M_FORB");
}

TEST_F(MatrixSendTest, TransportFailureIsTheHttpLayersTextUnwrapped) {
  // Taken before the stop, because the expected message contains the address the server had while
  // it ran.
  std::string url = homeserver_.url();
  homeserver_.stop();
  Status st = matrixSendMessage(url, "tok", "!room:quillfen.dev", "a", out_);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 tests for a prefix. The transaction ID and the system's reason come
  // after it and differ between runs.
  EXPECT_EQ(st.error().message().rfind(
                "Put \"" + url + "/_matrix/client/v3/rooms/%21room:quillfen.dev/", 0),
            0u)
      << st.error().message();
}

}  // namespace
}  // namespace ostik::services
