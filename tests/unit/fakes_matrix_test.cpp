// The in-memory homeserver keeps the real server's rules, so that the tests
// built on it catch a client that breaks them.
#include "fakes/fake_matrix.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace ostik::fakes {
namespace {

const std::string kSend = "/_matrix/client/v3/rooms/%21room:q.dev/send/m.room.message/";
const std::string kText = R"({"msgtype":"m.text","body":"hi"})";

FakeRequest put(const std::string& target, const std::string& token, std::string body = kText) {
  FakeRequest r{"PUT", target, {}, std::move(body)};
  if (!token.empty()) r.headers.emplace_back("Authorization", token);
  return r;
}

// The member of a JSON answer, or "" when it has none.
std::string member(const FakeReply& reply, const std::string& name) {
  auto body = json::parse(reply.body);
  if (!body || !body->isObject() || body->find(name) == nullptr) return "";
  return body->find(name)->asString();
}

class FakeMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    matrix_.addUser("bot-token", "@bot:q.dev");
    matrix_.addUser("bot-phone", "@bot:q.dev");  // a second device of the same user
    matrix_.addUser("guest-token", "@guest:q.dev");
    matrix_.addRoom("!room:q.dev", {"#ops:q.dev"}, {"@bot:q.dev"});
  }
  FakeMatrix matrix_;
};

TEST_F(FakeMatrixTest, SendRefusals) {
  struct Case {
    std::string target;
    std::string auth;
    std::string body;
    int status;
    std::string errcode;
  };
  const Case cases[] = {
      {kSend + "1", "", kText, 401, "M_MISSING_TOKEN"},
      {kSend + "1", "Basic Ym90OnB3", kText, 401, "M_MISSING_TOKEN"},
      {kSend + "1", "Bearer nobody", kText, 401, "M_UNKNOWN_TOKEN"},
      {kSend + "1", "Bearer guest-token", kText, 403, "M_FORBIDDEN"},  // not joined
      // An alias is no room ID here, encoded or not; nor is an unknown room.
      {"/_matrix/client/v3/rooms/%23ops:q.dev/send/m.room.message/1", "Bearer bot-token", kText,
       403, "M_FORBIDDEN"},
      {"/_matrix/client/v3/rooms/!elsewhere:q.dev/send/m.room.message/1", "Bearer bot-token", kText,
       403, "M_FORBIDDEN"},
      {kSend + "1", "Bearer bot-token", "body=hi", 400, "M_NOT_JSON"},
      {kSend + "1", "Bearer bot-token", R"(["hi"])", 400, "M_BAD_JSON"},
      {"/_matrix/client/v3/rooms/%21room:q.dev/send/m.room.message", "Bearer bot-token", kText, 404,
       "M_UNRECOGNIZED"},
  };
  for (const Case& c : cases) {
    FakeReply reply = matrix_.handle(put(c.target, c.auth, c.body));
    SCOPED_TRACE(c.target + " " + c.auth + " " + c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(member(reply, "errcode"), c.errcode);
    EXPECT_FALSE(member(reply, "error").empty()) << reply.body;
  }
  EXPECT_TRUE(matrix_.events("!room:q.dev").empty());
}

TEST_F(FakeMatrixTest, ATransactionIdSendsOneEvent) {
  auto send = [&](const std::string& target, const std::string& token,
                  const std::string& body = kText) {
    FakeReply reply = matrix_.handle(put(target, "Bearer " + token, body));
    return reply.status == 200 ? member(reply, "event_id") : "HTTP " + std::to_string(reply.status);
  };
  const std::string first = send(kSend + "7", "bot-token");
  ASSERT_TRUE(first.starts_with("$")) << first;
  // Sent again, in whatever spelling of the room and with another body: the
  // first event, and no second.
  EXPECT_EQ(send(kSend + "7", "bot-token"), first);
  EXPECT_EQ(send("/_matrix/client/v3/rooms/!room:q.dev/send/m.room.message/7", "bot-token",
                 R"({"msgtype":"m.text","body":"other"})"),
            first);
  ASSERT_EQ(matrix_.events("!room:q.dev").size(), 1u);
  EXPECT_EQ(matrix_.events("!room:q.dev")[0].content, kText);
  EXPECT_EQ(matrix_.events("!room:q.dev")[0].sender, "@bot:q.dev");

  // Another ID, or the same one from another device, is a new event.
  const std::string second = send(kSend + "8", "bot-token");
  const std::string third = send(kSend + "7", "bot-phone");
  EXPECT_TRUE(second.starts_with("$") && third.starts_with("$")) << second << third;
  EXPECT_NE(second, first);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);

  // A failed attempt is not remembered.
  EXPECT_EQ(send(kSend + "9", "bot-token", "not json"), "HTTP 400");
  EXPECT_TRUE(send(kSend + "9", "bot-token").starts_with("$"));
  EXPECT_EQ(matrix_.events("!room:q.dev").size(), 4u);
}

TEST_F(FakeMatrixTest, RateLimitOnRequest) {
  matrix_.limitSends(1);
  EXPECT_EQ(matrix_.handle(put(kSend + "1", "Bearer bot-token")).status, 200);
  FakeReply limited = matrix_.handle(put(kSend + "2", "Bearer bot-token"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(member(limited, "errcode"), "M_LIMIT_EXCEEDED");
  ASSERT_EQ(limited.headers.size(), 2u);
  EXPECT_EQ(limited.headers[0], (std::pair<std::string, std::string>("Retry-After", "1")));
  // A retransmission is answered from the record, limit or not.
  EXPECT_EQ(matrix_.handle(put(kSend + "1", "Bearer bot-token")).status, 200);
  matrix_.limitSends(-1);
  EXPECT_EQ(matrix_.handle(put(kSend + "2", "Bearer bot-token")).status, 200);
  EXPECT_EQ(matrix_.events("!room:q.dev").size(), 2u);
}

TEST_F(FakeMatrixTest, AliasLookUpNeedsNoToken) {
  struct Case {
    std::string alias;  // as it stands in the path
    int status;
    std::string errcode;
  };
  const Case cases[] = {
      {"%23ops:q.dev", 200, ""},
      {"%23ops%3Aq.dev", 200, ""},
      {"%23nowhere:q.dev", 404, "M_NOT_FOUND"},
      {"%23ops", 400, "M_INVALID_PARAM"},
      {"ops:q.dev", 400, "M_INVALID_PARAM"},
  };
  for (const Case& c : cases) {
    FakeReply reply =
        matrix_.handle(FakeRequest{"GET", "/_matrix/client/v3/directory/room/" + c.alias, {}, ""});
    EXPECT_EQ(reply.status, c.status) << c.alias;
    EXPECT_EQ(member(reply, "errcode"), c.errcode) << c.alias;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"room_id":"!room:q.dev","servers":["q.dev"]})");
    }
  }
}

}  // namespace
}  // namespace ostik::fakes
