#include "forgejo/commenter.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/fake_http_server.h"

namespace ostik::forgejo {
namespace {

using ostik::testing::FakeAnswer;
using ostik::testing::FakeHttpServer;

TEST(HttpCommenter, PostsTheCommentWithTheToken) {
  FakeHttpServer forgejo;
  forgejo.on("POST", "*", FakeAnswer{201, R"({"id":1})"});
  HttpCommenter commenter(forgejo.url(), "s3cret",
                          std::make_shared<HttpClient>(std::chrono::seconds(10)));

  ASSERT_TRUE(
      commenter.postComment("quillfen/ostik", 42, "Picked up by **x** — <go> & \"do\"").ok());

  auto requests = forgejo.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/repos/quillfen/ostik/issues/42/comments");
  EXPECT_EQ(requests[0].header("Authorization"), "token s3cret");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            "{\"body\":\"Picked up by **x** \xe2\x80\x94 \\u003cgo\\u003e \\u0026 \\\"do\\\"\"}");
}

TEST(HttpCommenter, SendsTheHeaderEvenWithoutToken) {
  FakeHttpServer forgejo;
  HttpCommenter commenter(forgejo.url(), "", std::make_shared<HttpClient>());
  ASSERT_TRUE(commenter.postComment("o/r", 1, "x").ok());
  ASSERT_EQ(forgejo.requestCount(), 1u);
  // The client may trim the header value's trailing space; the scheme word
  // must still be there.
  EXPECT_EQ(std::string(text::trimSpace(forgejo.requests()[0].header("Authorization"))), "token");
}

TEST(HttpCommenter, WithTokenSignsWithTheNewTokenAtTheSameServer) {
  FakeHttpServer forgejo;
  HttpCommenter commenter(forgejo.url(), "default", std::make_shared<HttpClient>());
  std::shared_ptr<ForgejoCommenter> slot = commenter.withToken("slot-token");
  ASSERT_TRUE(slot->postComment("o/r", 8, "x").ok());
  ASSERT_TRUE(commenter.postComment("o/r", 9, "y").ok());

  auto requests = forgejo.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/repos/o/r/issues/8/comments");
  EXPECT_EQ(requests[0].header("Authorization"), "token slot-token");
  EXPECT_EQ(requests[1].header("Authorization"), "token default");
}

TEST(HttpCommenter, FailuresCarryStatusAndTrimmedBody) {
  FakeHttpServer forgejo;
  forgejo.on("POST", "*", FakeAnswer{422, "  \n issue is locked \n"});
  HttpCommenter commenter(forgejo.url(), "t", std::make_shared<HttpClient>());
  Status st = commenter.postComment("o/r", 3, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Forgejo returned HTTP 422: issue is locked");

  forgejo.stop();
  Status down = commenter.postComment("o/r", 3, "x");
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().message().find("Post \"" + forgejo.url()), std::string::npos)
      << down.error().message();
}

TEST(HttpCommenter, RepositoryCannotLeaveItsPathSegments) {
  FakeHttpServer forgejo;
  HttpCommenter commenter(forgejo.url(), "t", std::make_shared<HttpClient>());

  const char* refused[] = {"",    "ostik", "/ostik", "quillfen/", "a/b/c",
                           "./x", "../x",  "x/.",    "x/..",      "../../admin/users"};
  for (const char* repo : refused) {
    Status st = commenter.postComment(repo, 1, "x");
    ASSERT_FALSE(st.ok()) << repo;
    EXPECT_EQ(st.error().message(),
              "invalid repository " + text::quote(repo) + ": want owner/name");
  }
  EXPECT_EQ(forgejo.requestCount(), 0u);

  ASSERT_TRUE(commenter.postComment("my org/re?po#x%2e", 5, "x").ok());
  ASSERT_EQ(forgejo.requestCount(), 1u);
  EXPECT_EQ(forgejo.requests()[0].target,
            "/api/v1/repos/my%20org/re%3Fpo%23x%252e/issues/5/comments");

  Result<std::string> dots = commentsUrl("https://f", "a.b/..c~_-", 7);
  ASSERT_TRUE(dots.ok());
  EXPECT_EQ(*dots, "https://f/api/v1/repos/a.b/..c~_-/issues/7/comments");
}

}  // namespace
}  // namespace ostik::forgejo
