#include "forgejo/commenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "fakes/fake_forgejo.h"
#include "support/fake_http_server.h"
#include "support/serve_fake.h"

namespace ostik::forgejo {
namespace {

using ostik::testing::FakeAnswer;
using ostik::testing::FakeHttpServer;

// The in-memory Forgejo behind a test server, holding the repositories o/r
// and quillfen/ostik with their issues 1 to 9 and 42, and the user "bot"
// with token_. The one per-test rule left answers with a body no server
// state gives.
class HttpCommenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.addUser("bot");
    token_ = fake_.addToken("bot", {"write:issue"});
    for (const char* repo : {"o/r", "quillfen/ostik"}) {
      fake_.addRepo(repo);
      for (int issue : {1, 2, 3, 4, 5, 6, 7, 8, 9, 42}) fake_.addIssue(repo, issue);
    }
    served_ = ostik::testing::serveFake(forgejo_, fake_);
  }

  // The comments Forgejo holds on `repo`'s `issue`, as "user: body".
  std::vector<std::string> commentsOn(const std::string& repo, int64_t issue) const {
    std::vector<std::string> out;
    for (const auto& c : fake_.comments(repo, issue)) out.push_back(c.user + ": " + c.body);
    return out;
  }

  fakes::FakeForgejo fake_;  // outlives the server that answers with it
  FakeHttpServer forgejo_;
  ostik::testing::ServedFake served_{nullptr};
  std::string token_;
};

TEST_F(HttpCommenterTest, PostsTheCommentWithTheToken) {
  HttpCommenter commenter(forgejo_.url(), token_,
                          std::make_shared<HttpClient>(std::chrono::seconds(10)));

  const std::string text = "Picked up by **x** — <go> & \"do\"";
  ASSERT_TRUE(commenter.postComment("quillfen/ostik", 42, text).ok());

  auto requests = forgejo_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/repos/quillfen/ostik/issues/42/comments");
  EXPECT_EQ(requests[0].header("Authorization"), "token " + token_);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            "{\"body\":\"Picked up by **x** \xe2\x80\x94 \\u003cgo\\u003e \\u0026 \\\"do\\\"\"}");
  EXPECT_EQ(commentsOn("quillfen/ostik", 42), std::vector<std::string>{"bot: " + text});
}

TEST_F(HttpCommenterTest, SendsTheHeaderEvenWithoutToken) {
  HttpCommenter commenter(forgejo_.url(), "", std::make_shared<HttpClient>());
  // A bare scheme word is no login: Forgejo wants a token for comments.
  Status st = commenter.postComment("o/r", 1, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), R"(Forgejo returned HTTP 401: {"message":"token is required",)"
                                  R"("url":"https://forgejo.test/api/swagger"})");
  ASSERT_EQ(forgejo_.requestCount(), 1u);
  // The client may trim the header value's trailing space; the scheme word
  // must still be there.
  EXPECT_EQ(std::string(text::trimSpace(forgejo_.requests()[0].header("Authorization"))), "token");
  EXPECT_TRUE(fake_.comments("o/r", 1).empty());
}

TEST_F(HttpCommenterTest, WithTokenSignsWithTheNewTokenAtTheSameServer) {
  fake_.addUser("slot-bot");
  const std::string slotToken = fake_.addToken("slot-bot", {"write:issue"});
  HttpCommenter commenter(forgejo_.url(), token_, std::make_shared<HttpClient>());
  std::shared_ptr<ForgejoCommenter> slot = commenter.withToken(slotToken);
  ASSERT_TRUE(slot->postComment("o/r", 8, "x").ok());
  ASSERT_TRUE(commenter.postComment("o/r", 9, "y").ok());

  auto requests = forgejo_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/repos/o/r/issues/8/comments");
  EXPECT_EQ(requests[0].header("Authorization"), "token " + slotToken);
  EXPECT_EQ(requests[1].header("Authorization"), "token " + token_);
  EXPECT_EQ(commentsOn("o/r", 8), std::vector<std::string>{"slot-bot: x"});
  EXPECT_EQ(commentsOn("o/r", 9), std::vector<std::string>{"bot: y"});
}

TEST_F(HttpCommenterTest, FailuresCarryStatusAndTrimmedBody) {
  const std::string readOnly = fake_.addToken("bot", {"read:issue"});
  const std::string swagger = R"(","url":"https://forgejo.test/api/swagger")";
  struct Case {
    const char* name;
    std::string token;
    std::string repo;
    int64_t issue;
    std::string message;
  };
  const Case cases[] = {
      {"missing issue", token_, "o/r", 404,
       R"(Forgejo returned HTTP 404: {"message":"The target couldn't be found.)" + swagger +
           R"(,"errors":[]})"},
      {"unknown token", std::string(40, 'c'), "o/r", 3,
       R"(Forgejo returned HTTP 401: {"message":"access token does not exist [sha: )" +
           std::string(40, 'c') + "]" + swagger + "}"},
      {"token without write:issue", readOnly, "o/r", 3,
       R"(Forgejo returned HTTP 403: {"message":"token does not have at least one of required )"
       R"(scope(s): [write:issue])" +
           swagger + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCommenter commenter(forgejo_.url(), c.token, std::make_shared<HttpClient>());
    Status st = commenter.postComment(c.repo, c.issue, "x");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
  }
  EXPECT_TRUE(fake_.comments("o/r", 3).empty());

  // The body is trimmed of the white space around it.
  forgejo_.on("POST", "*", FakeAnswer{422, "  \n issue is locked \n"});
  HttpCommenter commenter(forgejo_.url(), token_, std::make_shared<HttpClient>());
  Status st = commenter.postComment("o/r", 3, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 422: issue is locked");

  forgejo_.stop();
  Status down = commenter.postComment("o/r", 3, "x");
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().message().find("Post \"" + forgejo_.url()), std::string::npos)
      << down.error().message();
}

TEST_F(HttpCommenterTest, RepositoryCannotLeaveItsPathSegments) {
  fake_.addRepo("my org/re?po#x%2e");
  fake_.addIssue("my org/re?po#x%2e", 5);
  HttpCommenter commenter(forgejo_.url(), token_, std::make_shared<HttpClient>());

  const char* refused[] = {"",    "ostik", "/ostik", "quillfen/", "a/b/c",
                           "./x", "../x",  "x/.",    "x/..",      "../../admin/users"};
  for (const char* repo : refused) {
    Status st = commenter.postComment(repo, 1, "x");
    ASSERT_FALSE(st.ok()) << repo;
    EXPECT_EQ(st.error().message(),
              "invalid repository " + text::quote(repo) + ": want owner/name");
  }
  EXPECT_EQ(forgejo_.requestCount(), 0u);

  ASSERT_TRUE(commenter.postComment("my org/re?po#x%2e", 5, "x").ok());
  ASSERT_EQ(forgejo_.requestCount(), 1u);
  EXPECT_EQ(forgejo_.requests()[0].target,
            "/api/v1/repos/my%20org/re%3Fpo%23x%252e/issues/5/comments");
  // The server decodes the escapes back to the very repository.
  EXPECT_EQ(commentsOn("my org/re?po#x%2e", 5), std::vector<std::string>{"bot: x"});

  Result<std::string> dots = commentsUrl("https://f", "a.b/..c~_-", 7);
  ASSERT_TRUE(dots.ok());
  EXPECT_EQ(*dots, "https://f/api/v1/repos/a.b/..c~_-/issues/7/comments");
}

}  // namespace
}  // namespace ostik::forgejo
