#include "services/matrix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/tls_fake_server.h"

namespace ostik::services {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::TlsFakeServer;

TEST(MatrixPathSegment, EscapesEverythingOutsideTheKeptSet) {
  struct Case {
    std::string in, want;
  };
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
    ASSERT_LT(std::stoll(previous), std::stoll(next));
    previous = next;
  }
  ASSERT_EQ(previous.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GE(std::stoll(previous), before);
  EXPECT_LE(std::stoll(previous), nowNs() + 1000000);
}

TEST(MatrixToken, ComesFromTheEnvironmentOnly) {
  {
    ScopedEnv token("MATRIX_BOT_TOKEN", "syt_abc");
    auto got = resolveMatrixToken();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "syt_abc");
  }
  for (std::optional<std::string> value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv token("MATRIX_BOT_TOKEN", value);
    auto got = resolveMatrixToken();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "no Matrix token found; set MATRIX_BOT_TOKEN");
  }
}

class MatrixSendTest : public ::testing::Test {
 protected:
  FakeHttpServer homeserver_;
  std::ostringstream out_;
};

TEST_F(MatrixSendTest, PutsTheMessageAndPrintsTheEventId) {
  homeserver_.setDefault({200, R"({"event_id":"$ev1:quillfen.dev","other":1})"});

  Status st = matrixSendMessage(homeserver_.url() + "/", "tok", "!room:quillfen.dev",
                                "line <1>\n\"two\"\n", out_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(out_.str(), "$ev1:quillfen.dev\n");

  auto requests = homeserver_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  const std::string prefix = "/_matrix/client/v3/rooms/%21room:quillfen.dev/send/m.room.message/";
  ASSERT_EQ(r.target.substr(0, prefix.size()), prefix);
  EXPECT_EQ(r.target.substr(prefix.size()).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"body":"line \u003c1\u003e\n\"two\"\n","msgtype":"m.text"})");
}

TEST_F(MatrixSendTest, EachSendUsesAFreshTransactionId) {
  homeserver_.setDefault({200, R"({"event_id":"$e"})"});
  ASSERT_TRUE(matrixSendMessage(homeserver_.url(), "t", "!r:s", "a", out_).ok());
  ASSERT_TRUE(matrixSendMessage(homeserver_.url(), "t", "!r:s", "a", out_).ok());
  auto requests = homeserver_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].target, requests[1].target);
}

TEST_F(MatrixSendTest, AnswerWithoutEventIdPrintsAnEmptyLine) {
  homeserver_.setDefault({200, "{}"});
  ASSERT_TRUE(matrixSendMessage(homeserver_.url(), "t", "!r:s", "a", out_).ok());
  EXPECT_EQ(out_.str(), "\n");
}

TEST_F(MatrixSendTest, FailuresNameTheHomeserverOrTheAnswer) {
  struct Case {
    FakeAnswer answer;
    std::string want;
  };
  const Case cases[] = {
      {{403, " \n{\"errcode\":\"M_FORBIDDEN\"}\n\t"},
       R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN"})"},
      {{300, ""}, "Matrix returned HTTP 300: "},
      {{200, "<html>"}, "parsing response: "},
      {{200, R"({"event_id":7})"}, "parsing response: "},
  };
  for (const Case& c : cases) {
    homeserver_.setDefault(c.answer);
    Status st = matrixSendMessage(homeserver_.url(), "t", "!r:s", "a", out_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want);
    if (c.want == "parsing response: ") {
      ASSERT_NE(st.error().cause(), nullptr);  // the decoder's reason stays attached
      EXPECT_GT(st.error().message().size(), c.want.size());
    }
  }
  EXPECT_EQ(out_.str(), "");
}

TEST_F(MatrixSendTest, AnAnswerCutShortIsJudgedByItsStatus) {
  TlsFakeServer secure;
  ScopedEnv trust("SSL_CERT_FILE", TlsFakeServer::caFile());
  secure.setDefault({.status = 403, .body = "M_FORBIDDEN!", .cutShort = true});
  Status st = matrixSendMessage(secure.url(), "t", "!r:s", "a", out_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Matrix returned HTTP 403: M_FORB");
}

TEST_F(MatrixSendTest, TransportFailureIsTheHttpLayersTextUnwrapped) {
  std::string url = homeserver_.url();
  homeserver_.stop();
  Status st = matrixSendMessage(url, "t", "!r:s", "a", out_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("Put \"" + url + "/_matrix/client/v3/rooms/%21r:s/", 0), 0u)
      << st.error().message();
}

}  // namespace
}  // namespace ostik::services
