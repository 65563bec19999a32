// `ostik comment` and `ostik issue view` against the in-memory Forgejo over
// TLS. Per-test rules stand only for answers no server state gives: a 500
// with a stray body, a success that is not JSON, a malformed time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "e2e/forgejo_fixture.h"
#include "support/temp_dir.h"

namespace ostik::testing {
namespace {

// The not-found answer of the server, as ostik shows it.
constexpr const char* kNotFound =
    R"(Forgejo returned HTTP 404: {"message":"The target couldn't be found.",)"
    R"("url":"https://forgejo.test/api/swagger","errors":[]})";

// Starts each test with the in-memory Forgejo already serving, so that the tests can use fake_ at
// once. They judge a run from three sides: its exit status and output, the comments the fake holds
// afterwards, and the requests forgejo_ recorded.
class CommentE2E : public ForgejoE2E {
 protected:
  // GoogleTest calls this on a new fixture object before each test, so comments, tokens and
  // recorded requests do not carry over. Without it fake_ would be empty and fake_-> undefined
  // behaviour.
  void SetUp() override { useFake(); }
};

TEST_F(CommentE2E, PostsTheBodyToTheRepositoryOfTheArguments) {
  fake_->addIssue("quillfen/ostik", 12);
  // Names two repositories: the positional one must win over --repo. The fake has no other/x, so
  // picking the wrong one would end in a 404.
  RunResult r =
      ostik({"comment", "quillfen/ostik", "12", "--repo", "other/x", "--body", "a <b> & c"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto comments = fake_->comments("quillfen/ostik", 12);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].body, "a <b> & c");
  EXPECT_EQ(comments[0].user, "dev");
  EXPECT_EQ(r.out, std::to_string(comments[0].id) + "\n");
  EXPECT_EQ(r.err, "");

  auto requests = forgejo_.requests();
  // One request in all: the comment is posted without first asking whether the issue exists.
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v1/repos/quillfen/ostik/issues/12/comments");
  expectAuthHeaders(req);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"body":"a \u003cb\u003e \u0026 c"})");
}

TEST_F(CommentE2E, StdinBodyIsSentByteForByte) {
  fake_->addIssue("o/r", 7);
  RunOptions opts;
  // Blank lines at both ends, leading spaces and a tab: trimming or joining lines anywhere on the
  // way would change the stored comment.
  opts.stdinText = "\n\n  first line\n\tsecond\n\n";
  // With --repo given, the single positional argument is the issue. "+7" is accepted as a number,
  // and the request path below has a plain 7.
  RunResult r = ostik({"comment", "--repo", "o/r", "+7", "--stdin"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto comments = fake_->comments("o/r", 7);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].body, opts.stdinText);
  EXPECT_EQ(r.out, std::to_string(comments[0].id) + "\n");
  ASSERT_EQ(forgejo_.requestCount(), 1u);
  EXPECT_EQ(forgejo_.requests()[0].target, "/api/v1/repos/o/r/issues/7/comments");
  EXPECT_EQ(forgejo_.requests()[0].body, R"({"body":"\n\n  first line\n\tsecond\n\n"})");
}

TEST_F(CommentE2E, LocalChecksFailBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    std::string message;
  };
  // git exits with 128 when it is run outside a repository, so this message depends on the child's
  // default working directory not lying inside one.
  const std::string noRemote =
      "--repo not set and could not infer from git remote: git remote get-url origin: exit status "
      "128";
  // The numbers sit at the edges: 0 is the largest value refused for being too small,
  // 9223372036854775808 is one more than a signed 64-bit integer holds, and "1 " shows that a
  // trailing blank is not skipped. --stdin with nothing on stdin gives the same message as neither
  // flag.
  const Case cases[] = {
      {{"comment", "o/r", "0", "--body", "x"}, "", R"(issue must be a positive integer, got "0")"},
      {{"comment", "o/r", "-3", "--body", "x"},
       "",
       R"(issue must be a positive integer, got "-3")"},
      {{"comment", "o/r", "abc", "--body", "x"},
       "",
       R"(issue must be a positive integer, got "abc")"},
      {{"comment", "o/r", "1 ", "--body", "x"},
       "",
       R"(issue must be a positive integer, got "1 ")"},
      {{"comment", "o/r", "9223372036854775808", "--body", "x"},
       "",
       R"(issue must be a positive integer, got "9223372036854775808")"},
      {{"comment", "abc", "--body", "x"}, "", noRemote},  // the repository is settled first
      {{"comment", "o/r", "3", "--stdin", "--body", "x"},
       "from stdin",
       "--body and --stdin are mutually exclusive"},
      {{"comment", "o/r", "3", "--stdin"}, "", "comment body is empty; use --body or --stdin"},
      {{"comment", "o/r", "3"}, "", "comment body is empty; use --body or --stdin"},
      {{"comment", "o/r", "3", "4"}, "", "accepts between 1 and 2 arg(s), received 3"},
      // The repository stays within its two path segments.
      {{"comment", "a/b/c", "3", "--body", "x"},
       "",
       R"(invalid repository "a/b/c": want owner/name)"},
      {{"comment", "../admin", "3", "--body", "x"},
       "",
       R"(invalid repository "../admin": want owner/name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunOptions opts;
    opts.stdinText = c.stdinText;
    expectFailure(ostik(c.args, opts), c.message);
  }
  // Counted once after the loop, so it covers the cases together: a request sent by one of them
  // would show here.
  EXPECT_EQ(forgejo_.requestCount(), 0u);
}

TEST_F(CommentE2E, ATokenThatBreaksItsHeaderLineIsRefusedUnsentAndUnshown) {
  RunOptions opts;
  // The CR LF would end the Authorization line and make the rest of the value a header of its own.
  // The expected message names the header and the reason but does not repeat the value.
  opts.env["FORGEJO_TOKEN"] = "s3cret\r\nX-Admin: 1";
  expectFailure(ostik({"comment", "o/r", "7", "--body", "x"}, opts),
                "Post \"" + forgejo_.url() +
                    "/api/v1/repos/o/r/issues/7/comments\": refused header \"Authorization\": "
                    "its value holds CR, LF or NUL");
  EXPECT_EQ(forgejo_.requestCount(), 0u);
}

TEST_F(CommentE2E, ServerAndTokenFailures) {
  fake_->addIssue("o/r", 2);
  // Kept apart from token_: it belongs to the same user, dev, who may write to the repository, so
  // the refusal can only come from the token's scope.
  const std::string readOnly = fake_->addToken("dev", {"read:issue"});
  const std::string unknown(40, '9');
  struct Case {
    const char* name;
    std::string target;  // repository and number
    std::string token;
    std::string message;
  };
  // A missing issue and a missing repository give the same answer. The two token cases aim at
  // issue 2, which exists, so they fail because of the token and not the target.
  const Case cases[] = {
      {"missing issue", "o/r 404", token_, kNotFound},
      {"missing repository", "o/none 2", token_, kNotFound},
      {"unknown token", "o/r 2", unknown,
       R"(Forgejo returned HTTP 401: {"message":"access token does not exist [sha: )" + unknown +
           R"(]","url":"https://forgejo.test/api/swagger"})"},
      {"token without write:issue", "o/r 2", readOnly,
       R"(Forgejo returned HTTP 403: {"message":"token does not have at least one of required )"
       R"(scope(s): [write:issue]","url":"https://forgejo.test/api/swagger"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Splits at the first blank: for "o/r 404" that is position 3, which gives "o/r" and "404".
    const std::size_t space = c.target.find(' ');
    RunOptions opts;
    opts.env["FORGEJO_TOKEN"] = c.token;
    expectFailure(
        ostik({"comment", c.target.substr(0, space), c.target.substr(space + 1), "--body", "x"},
              opts),
        c.message);
  }
  EXPECT_TRUE(fake_->comments("o/r", 2).empty());

  // Set only after the loop, because from here on this rule answers posts to issue 2 in place of
  // the fake, and the token cases above need the fake's own answers.
  forgejo_.on("POST", "/api/v1/repos/o/r/issues/2/comments", {201, "not json"});
  RunResult bad = ostik({"comment", "o/r", "2", "--body", "x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: parsing response: ")) << bad.err;

  expectFailure(ostik({"comment", "o/r", "2", "--body", "x"}, withoutToken()),
                "no token found; set FORGEJO_TOKEN or configure tea");
  // Four cases with one request each and the answer that is not JSON make five; the run without a
  // token must not add a sixth.
  EXPECT_EQ(forgejo_.requestCount(), std::size(cases) + 1);
}

class IssueViewE2E : public ForgejoE2E {
 protected:
  void SetUp() override {
    useFake();
    // The server writes its times in its own zone, five hours behind UTC.
    fake_->addIssue("o/r", 112,
                    {.title = "Login redirect loops",
                     .body = "Steps:\n1. log in\n",
                     .author = "mara",
                     .created = "2026-03-01T23:30:00-05:00"});
  }
};

TEST_F(IssueViewE2E, PrintsTheIssueAndItsCommentsInTheServersOffset) {
  fake_->addComment(
      "o/r", 112, {.user = "ivo", .body = "Seen it too.", .created = "2026-03-02T00:05:59-05:00"});
  // A comment of attachments only has no text.
  fake_->addComment("o/r", 112,
                    {.user = "mara", .body = "", .created = "2026-03-03T07:08:00-05:00"});

  RunResult r = ostik({"issue", "view", "o/r", "112", "--comments"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The dates keep the server's offset: 23:30 at -05:00 is already 04:30 on March 2 in UTC, yet
  // the heading must say March 1. Seconds are cut off, not rounded, so 00:05:59 prints as 00:05.
  // The comment without text still gets its heading.
  EXPECT_EQ(r.out,
            "# #112 Login redirect loops (open)\n\n"
            "@mara \u00b7 2026-03-01 \u00b7 https://forgejo.test/o/r/issues/112\n\n"
            "Steps:\n1. log in\n\n"
            "\n---\n**@ivo** \u00b7 2026-03-02 00:05\n\nSeen it too.\n"
            "\n---\n**@mara** \u00b7 2026-03-03 07:08\n\n\n");
  EXPECT_EQ(r.err, "");

  auto requests = forgejo_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/repos/o/r/issues/112");
  EXPECT_EQ(requests[1].target, "/api/v1/repos/o/r/issues/112/comments?limit=50");
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "GET");
    expectAuthHeaders(req);
  }
}

TEST_F(IssueViewE2E, EmptyBodyAndNoComments) {
  fake_->addIssue("o/r", 7,
                  {.title = "T",
                   .body = "",
                   .author = "x",
                   .state = "closed",
                   .created = "2025-12-31T23:59:59Z"});
  // "007" is read as a decimal number, so the issue is found and shown as #7.
  RunResult r = ostik({"issue", "view", "007", "--repo", "o/r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "# #7 T (closed)\n\n@x \u00b7 2025-12-31 \u00b7 https://forgejo.test/o/r/issues/7\n\n"
            "_(no body)_\n");
  // Without --comments the second request is not made.
  EXPECT_EQ(forgejo_.requestCount(), 1u);
}

TEST_F(IssueViewE2E, FailuresOfTheIssueAndOfItsComments) {
  // The rule names the path alone, though the request carries ?limit=50. The issue itself still
  // comes from the fake, so only the second step fails.
  forgejo_.on("GET", "/api/v1/repos/o/r/issues/112/comments", {500, " boom \n"});
  forgejo_.on("GET", "/api/v1/repos/o/r/issues/6",
              {200, R"({"number":6,"created_at":"yesterday"})"});

  RunResult comments = ostik({"issue", "view", "o/r", "112", "--comments"});
  // The issue is printed before its comments are fetched, so a failure there leaves it on stdout.
  // The output checked here is then handed to expectFailure() as it is.
  EXPECT_TRUE(comments.out.starts_with("# #112 Login redirect loops (open)\n")) << comments.out;
  expectFailure(comments, "fetching comments: Forgejo returned HTTP 500: boom", comments.out);

  expectFailure(ostik({"issue", "view", "o/r", "5"}), kNotFound);
  RunOptions unknownToken;
  unknownToken.env["FORGEJO_TOKEN"] = std::string(40, '9');
  expectFailure(ostik({"issue", "view", "o/r", "112"}, unknownToken),
                R"(Forgejo returned HTTP 401: {"message":"access token does not exist [sha: )" +
                    std::string(40, '9') + R"(]","url":"https://forgejo.test/api/swagger"})");

  RunResult badTime = ostik({"issue", "view", "o/r", "6"});
  EXPECT_EQ(badTime.status, 1);
  // A time that cannot be parsed fails before the first line is printed, unlike the failed
  // comments above.
  EXPECT_EQ(badTime.out, "");
  EXPECT_TRUE(badTime.err.starts_with("Error: parsing response: ")) << badTime.err;

  expectFailure(ostik({"issue", "view", "o/r", "x"}),
                R"(issue must be a positive integer, got "x")");
  expectFailure(ostik({"issue", "view"}), "accepts between 1 and 2 arg(s), received 0");
}

TEST_F(IssueViewE2E, InfersTheRepositoryFromTheGitRemote) {
  TempDir work;
  ProcessOptions git;
  git.workingDirectory = work.str();
  git.captureStderr = true;
  ASSERT_TRUE(runProcess({"git", "init", "-q"}, git).ok());
  // Adding a remote only writes to the configuration; nothing contacts that host. The repository
  // is to be taken from the URL's path, without ".git", and the port must not end up in it. The
  // server still comes from the --host that ostik() adds.
  ASSERT_TRUE(
      runProcess({"git", "remote", "add", "origin", "ssh://git@forge.test:2222/team/tool.git"}, git)
          .ok());
  fake_->addRepo("team/tool");
  fake_->addIssue("team/tool", 3,
                  {.title = "t", .body = "b", .author = "u", .created = "2026-01-02T03:04:05Z"});

  RunOptions opts;
  opts.cwd = work.str();
  RunResult r = ostik({"issue", "view", "3"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "# #3 t (open)\n\n@u \u00b7 2026-01-02 \u00b7 https://forgejo.test/team/tool/issues/3\n\n"
      "b\n");

  // Runs outside the repository made above. "abc" is no valid issue either, but the repository is
  // worked out first, so that is the error shown.
  expectFailure(ostik({"issue", "view", "abc"}),
                "--repo not set and could not infer from git remote: git remote get-url origin: "
                "exit status 128");
}

}  // namespace
}  // namespace ostik::testing
