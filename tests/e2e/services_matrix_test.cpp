// `ostik matrix-send` against the in-memory homeserver on 127.0.0.1. An
// answer no server state gives (a proxy's error page) is a rule of the
// test's own over the fake, and a stopped server is one that is not there.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_matrix.h"
#include "support/fake_http_server.h"
#include "support/run_ostik.h"
#include "support/serve_fake.h"

namespace ostik::testing {
namespace {

// Every test starts with its own homeserver that knows two accounts, and send() runs the real
// command against it. Tests then look at both ends: what the command printed, and what the server
// recorded.
class MatrixSendE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    matrix_.addUser("syt-bot", "@bot:quillfen.dev");
    matrix_.addUser("syt-guest", "@guest:quillfen.dev");
    // Only the bot is listed for the room. The guest has a valid token but no place in it, which
    // is how the 403 case below comes about.
    matrix_.addRoom("!room:quillfen.dev", {"#ops:quillfen.dev"}, {"@bot:quillfen.dev"});
    served_ = serveFake(homeserver_, matrix_);
  }

  RunResult send(std::vector<std::string> extra, std::optional<std::string> token = "syt-bot",
                 std::string stdinText = "") {
    // The two extra slashes make each run check that trailing slashes on the homeserver address
    // are dropped: the expected request paths begin with a single one.
    std::vector<std::string> args{"matrix-send", "!room:quillfen.dev", "--homeserver",
                                  homeserver_.url() + "//"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions opts;
    // nullopt leaves the variable out, while an empty string sets it to nothing. The failure table
    // uses both and expects the same message.
    if (token) opts.env["MATRIX_BOT_TOKEN"] = *token;
    opts.stdinText = std::move(stdinText);
    return runOstik(args, opts);
  }

  fakes::FakeMatrix matrix_;  // outlives the server that answers with it
  FakeHttpServer homeserver_;
  // Filled in SetUp(), once the server can be handed over. Being declared last, it is destroyed
  // before the server and the fake.
  ServedFake served_{nullptr};
};

TEST_F(MatrixSendE2E, SendsTheBodyAndPrintsTheEventId) {
  RunResult r = send({"--body", "Hello & welcome"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "$event1\n");
  EXPECT_EQ(r.err, "");

  auto requests = homeserver_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_EQ(req.method, "PUT");
  // The room id's "!" must arrive as %21, while its ":" stays as it is.
  const std::string prefix = "/_matrix/client/v3/rooms/%21room:quillfen.dev/send/m.room.message/";
  ASSERT_TRUE(req.target.starts_with(prefix)) << req.target;
  std::string txn = req.target.substr(prefix.size());
  // An empty id has to be ruled out here, because the digit check on the next line also passes for
  // an empty string.
  EXPECT_FALSE(txn.empty());
  EXPECT_EQ(txn.find_first_not_of("0123456789"), std::string::npos) << txn;
  EXPECT_EQ(req.header("Authorization"), "Bearer syt-bot");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"body":"Hello \u0026 welcome","msgtype":"m.text"})");
  auto events = matrix_.events("!room:quillfen.dev");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].content, req.body);
}

// Leading blanks and the final newline must survive. In the raw string below, \n is the
// two-character JSON escape.
TEST_F(MatrixSendE2E, StdinIsSentUntrimmed) {
  RunResult r = send({"--stdin"}, "syt-bot", "  reply\nwith lines\n");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(homeserver_.requestCount(), 1u);
  EXPECT_EQ(homeserver_.requests()[0].body,
            R"({"body":"  reply\nwith lines\n","msgtype":"m.text"})");
}

TEST_F(MatrixSendE2E, LocalFailuresComeInOrderAndSendNothing) {
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> token;
    std::string stdinText;
    std::string message;
  };
  // The third row lacks both body and token and must name the body, which fixes the order of those
  // two checks. The last row reports 2 arguments because send() already passes the room.
  const Case cases[] = {
      {{"--stdin", "--body", "x"}, "t", "from stdin", "--body and --stdin are mutually exclusive"},
      {{"--stdin"}, "t", "", "message body is empty; use --body or --stdin"},
      {{}, std::nullopt, "", "message body is empty; use --body or --stdin"},
      {{"--body", "hi"}, std::nullopt, "", "no Matrix token found; set MATRIX_BOT_TOKEN"},
      {{"--body", "hi"}, "", "", "no Matrix token found; set MATRIX_BOT_TOKEN"},
      {{"!second:room", "--body", "hi"}, "t", "", "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectFailure(send(c.extra, c.token, c.stdinText), c.message);
  }
  EXPECT_EQ(homeserver_.requestCount(), 0u);
}

TEST_F(MatrixSendE2E, HomeserverRefusalCarriesStatusAndTrimmedAnswer) {
  struct Case {
    std::string token;
    std::string message;
  };
  // The first token is known but its user is outside the room; the second was not registered in
  // SetUp(), so the server does not know it.
  const Case cases[] = {
      {"syt-guest", R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN",)"
                    R"("error":"User @guest:quillfen.dev not in room !room:quillfen.dev"})"},
      {"syt-revoked", R"(Matrix returned HTTP 401: {"errcode":"M_UNKNOWN_TOKEN",)"
                      R"("error":"Unrecognised access token"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    expectFailure(send({"--body", "hi"}, c.token), c.message);
  }
  // A proxy's page in front of the homeserver, with white space around it.
  homeserver_.on("*", "*", {502, "\n<html>Bad Gateway</html>\n "});
  expectFailure(send({"--body", "hi"}), "Matrix returned HTTP 502: <html>Bad Gateway</html>");
  EXPECT_TRUE(matrix_.events("!room:quillfen.dev").empty());
}

TEST_F(MatrixSendE2E, UnreachableHomeserverIsTheTransportError) {
  // Taken before stop(), since the expected message quotes the address the server had.
  std::string url = homeserver_.url();
  homeserver_.stop();
  RunResult r = send({"--body", "hi"});
  EXPECT_EQ(r.status, 1);
  // Starting at size - 2 skips the final newline. For "usage\nPut x\n" (12 characters) the search
  // from 10 finds 5, so the last line starts at 6. With no earlier newline, npos + 1 is 0 and the
  // whole text is kept.
  std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("Put \"" + url + "/_matrix/client/v3/rooms/%21room:quillfen.dev/"))
      << r.err;
}

}  // namespace
}  // namespace ostik::testing
