// `ostik ci workflow list` and `ostik ci workflow run` against the in-memory
// Forgejo over TLS. A per-test rule stands only where an answer must carry
// a body that no server state gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/forgejo_fixture.h"

namespace ostik::testing {
namespace {

// The fake starts anew for each test. Tests put files, branches and users into it, run the
// command, and then compare what was printed with the requests the server recorded.
class CiWorkflowE2E : public ForgejoE2E {
 protected:
  void SetUp() override { useFake(); }
};

// The directory that is asked for first. Its subdirectories are requested by appending their
// names.
const std::string kWorkflowsPath = "/api/v1/repos/o/r/contents/.forgejo/workflows";

TEST_F(CiWorkflowE2E, ListShowsTheWorkflowFilesOfTheDirectoryAndItsSubdirectories) {
  // The name has 47 characters and the FILE column 40, so it overflows and pushes its path to the
  // right.
  const std::string longName = "a-very-long-workflow-file-name-beyond-forty.yml";
  for (const std::string& file : {std::string("ci.yml"), longName, std::string("README.md"),
                                  std::string("shared/deploy.yaml")}) {
    // Both endings, .yml and .yaml, count as workflows; README.md lies beside them and must not be
    // listed.
    fake_->addFile("o/r", ".forgejo/workflows/" + file);
  }
  // The surplus words at the end are accepted and have no effect.
  RunResult r = ostik({"ci", "workflow", "list", "--repo", "o/r", "extra", "args"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // In the server's order of names; a name past the column keeps one space.
  EXPECT_EQ(r.out, "FILE                                     PATH\n" + std::string(80, '-') + "\n" +
                       longName + " .forgejo/workflows/" + longName + "\n" +
                       "ci.yml                                   .forgejo/workflows/ci.yml\n"
                       "deploy.yaml                              "
                       ".forgejo/workflows/shared/deploy.yaml\n");
  auto requests = forgejo_.requests();
  // One request for the directory and one for its subdirectory: the contents call lists a single
  // level, so "shared" has to be asked for separately.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kWorkflowsPath);
  EXPECT_EQ(requests[1].target, kWorkflowsPath + "/shared");
  expectAuthHeaders(requests[0]);
}

TEST_F(CiWorkflowE2E, ListEmptyAndFailing) {
  fake_->addFile("o/r", ".forgejo/workflows/README.md");
  // The directory exists and holds only a README, so the answer is an empty list with status 0.
  // Compare the next case, where no directory exists and the command fails.
  RunResult empty = ostik({"ci", "workflow", "list", "--repo", "o/r"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "no workflows found\n");

  // Forgejo looks in .forgejo, .gitea and .github, in that order; none is
  // there. The server's last 404 is carried as received.
  forgejo_.clearRequests();
  RunResult missing = ostik({"ci", "workflow", "list", "--repo", "quillfen/ostik"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with(
      R"(Error: listing workflows: HTTP 404: {"message":"GetContentsOrList",)"
      R"("url":"https://forgejo.test/api/swagger","errors":[]})"))
      << missing.err;
  // Comparing the full list pins both the order of the three directories and the fact that the
  // search ends after the third.
  std::vector<std::string> targets;
  for (const auto& req : forgejo_.requests()) targets.push_back(req.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/api/v1/repos/quillfen/ostik/contents/.forgejo/workflows",
                                      "/api/v1/repos/quillfen/ostik/contents/.gitea/workflows",
                                      "/api/v1/repos/quillfen/ostik/contents/.github/workflows"}));

  // A body ending in a newline keeps it.
  forgejo_.on("GET", "/api/v1/repos/quillfen/ostik/contents/.github/workflows",
              {404, "{\"message\":\"GetContentsOrList\"}\n"});
  RunResult raw = ostik({"ci", "workflow", "list", "--repo", "quillfen/ostik"});
  // Two newlines: the first is the body's own, the second ends the error line.
  EXPECT_TRUE(raw.err.starts_with(
      "Error: listing workflows: HTTP 404: {\"message\":\"GetContentsOrList\"}\n\n"))
      << raw.err;

  expectFailure(ostik({"ci", "workflow", "list"}, withoutToken()),
                "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(CiWorkflowE2E, RunDispatchesTheWorkflowOnTheRef) {
  const std::string path = "/api/v1/repos/quillfen/ostik/actions/workflows/ci.yml/dispatches";
  // The quotes and the ampersand have to survive three treatments: quoting in the printed line,
  // escaping in the JSON body, and decoding by the server.
  const std::string branch = "feat/\"q\"&x";
  fake_->addFile("quillfen/ostik", ".forgejo/workflows/ci.yml");
  fake_->addBranch("quillfen/ostik", branch);

  // Without --ref the workflow is dispatched on main.
  RunResult r = ostik({"ci", "workflow", "run", "ci.yml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"main\"\n");
  EXPECT_EQ(r.err, "");

  RunResult onBranch = ostik({"ci", "workflow", "run", "ci.yml", "--ref", branch});
  EXPECT_EQ(onBranch.status, 0) << onBranch.err;
  EXPECT_EQ(onBranch.out, "Dispatched ci.yml on ref \"feat/\\\"q\\\"&x\"\n");

  auto requests = forgejo_.requests();
  // Two commands gave two requests, so the ref is not looked up before the dispatch.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, path);
    expectAuthHeaders(req);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(requests[0].body, R"({"ref":"main"})");
  EXPECT_EQ(requests[1].body, R"({"ref":"feat/\"q\"\u0026x"})");
  const auto dispatched = fake_->dispatches("quillfen/ostik");
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(dispatched[0].ref, "main");
  // The fake decoded the ref to exactly the name given on the command line, which closes the
  // circle from argument to server.
  EXPECT_EQ(dispatched[1].ref, branch);

  // Whatever body comes with a success is not read.
  forgejo_.on("POST", path, {200, "whatever the server says, not JSON"});
  // The rule answers in place of the fake from here on, which is why the recorded requests and
  // dispatches are checked before it is set.
  RunResult odd = ostik({"ci", "workflow", "run", "ci.yml"});
  EXPECT_EQ(odd.status, 0) << odd.err;
  EXPECT_EQ(odd.out, "Dispatched ci.yml on ref \"main\"\n");
}

TEST_F(CiWorkflowE2E, RunFailures) {
  fake_->addFile("o/r", ".forgejo/workflows/ci.yml");
  // This token and the reader's below are refused for different reasons: the first lacks the scope
  // although its owner may write, the second has full scope but its user may not write. The two
  // 403 messages tell them apart.
  const std::string readOnly = fake_->addToken("dev", {"read:repository"});
  fake_->addUser("reader");  // may read o/r, not write to it
  const std::string reader = fake_->addToken("reader", {"all"});
  struct Case {
    const char* name;
    std::string file;
    std::string ref;
    std::string token;
    std::string message;
  };
  // A workflow that does not exist and a bare ref that does not exist give the same 500 with an
  // empty message, so ostik has nothing more to report. A full ref that is missing gets a 404
  // instead.
  const Case cases[] = {
      // A 500 shows no message to a caller that is not a site admin.
      {"unknown workflow", "build.yml", "main", token_,
       R"(dispatching workflow: HTTP 500: {"message":"","url":"https://forgejo.test/api/swagger"})"},
      {"unknown bare ref", "ci.yml", "nope", token_,
       R"(dispatching workflow: HTTP 500: {"message":"","url":"https://forgejo.test/api/swagger"})"},
      {"missing full ref", "ci.yml", "refs/heads/nope", token_,
       R"(dispatching workflow: HTTP 404: {"message":"The target couldn't be found.",)"
       R"("url":"https://forgejo.test/api/swagger","errors":[]})"},
      {"token without write:repository", "ci.yml", "main", readOnly,
       R"(dispatching workflow: HTTP 403: {"message":"token does not have at least one of )"
       R"(required scope(s): [write:repository]","url":"https://forgejo.test/api/swagger"})"},
      {"user who may not write", "ci.yml", "main", reader,
       R"(dispatching workflow: HTTP 403: {"message":"user should have a permission to write )"
       R"(to a repo","url":"https://forgejo.test/api/swagger"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    // The token differs from row to row and is passed through the environment, as a user would do
    // it.
    opts.env["FORGEJO_TOKEN"] = c.token;
    expectFailure(ostik({"ci", "workflow", "run", c.file, "--repo", "o/r", "--ref", c.ref}, opts),
                  c.message);
  }
  EXPECT_TRUE(fake_->dispatches("o/r").empty());
  // As many requests as cases: a refused dispatch is not tried again, and no lookup comes before
  // it. The check is fatal because the next line reads the first request.
  ASSERT_EQ(forgejo_.requestCount(), std::size(cases));
  EXPECT_EQ(forgejo_.requests()[0].target,
            "/api/v1/repos/o/r/actions/workflows/build.yml/dispatches");

  // The argument count is checked before any token is looked for.
  expectFailure(ostik({"ci", "workflow", "run"}, withoutToken()), "accepts 1 arg(s), received 0");
  expectFailure(ostik({"ci", "workflow", "run", "a.yml", "b.yml"}, withoutToken()),
                "accepts 1 arg(s), received 2");
  // With the right number of arguments the missing token is what stops the command, which shows
  // the order of the two checks.
  expectFailure(ostik({"ci", "workflow", "run", "a.yml"}, withoutToken()),
                "no token found; set FORGEJO_TOKEN or configure tea");
  // The count has not moved, so none of the three calls above reached the server.
  EXPECT_EQ(forgejo_.requestCount(), std::size(cases));

  // The space in the host makes the address impossible to parse, so the command fails while
  // building the request. A token has to be set all the same, or the missing token would be
  // reported first.
  RunResult r = runOstik({"ci", "workflow", "run", "a.yml", "--host", "bad host"},
                         {.env = {{"FORGEJO_TOKEN", "tok"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: dispatching workflow: parse "
                        "\"https://bad host/api/v1/repos/quillfen/ostik/actions/workflows/"
                        "a.yml/dispatches\": invalid character \" \" in host name\n"))
      << r.err;
}

}  // namespace
}  // namespace ostik::testing
