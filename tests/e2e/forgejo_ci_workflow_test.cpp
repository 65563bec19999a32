// `ostik ci workflow list` and `ostik ci workflow run` against a fake Forgejo over TLS.
#include <gtest/gtest.h>

#include <string>

#include "e2e/forgejo_fixture.h"

namespace ostik::testing {
namespace {

class CiWorkflowE2E : public ForgejoE2E {};

const std::string kWorkflowsPath = "/api/v1/repos/o/r/contents/.forgejo/workflows";

TEST_F(CiWorkflowE2E, ListShowsTheWorkflowFilesOfTheDirectoryAndItsSubdirectories) {
  forgejo_.on("GET", kWorkflowsPath, {200, R"([
    {"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},
    {"name":"a-very-long-workflow-file-name-beyond-forty.yml","path":".forgejo/workflows/x","type":"file"},
    {"name":"README.md","path":".forgejo/workflows/README.md","type":"file"},
    {"name":"shared","path":".forgejo/workflows/shared","type":"dir"}
  ])"});
  forgejo_.on("GET", kWorkflowsPath + "/shared", {200, R"([
    {"name":"deploy.yaml","path":".forgejo/workflows/shared/deploy.yaml","type":"file"}
  ])"});
  RunResult r = ostik({"ci", "workflow", "list", "--repo", "o/r", "extra", "args"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "FILE                                     PATH\n" + std::string(80, '-') + "\n" +
                       "ci.yml                                   .forgejo/workflows/ci.yml\n"
                       "a-very-long-workflow-file-name-beyond-forty.yml .forgejo/workflows/x\n"
                       "deploy.yaml                              "
                       ".forgejo/workflows/shared/deploy.yaml\n");
  auto requests = forgejo_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kWorkflowsPath);
  expectAuthHeaders(requests[0]);
}

TEST_F(CiWorkflowE2E, ListEmptyAndFailing) {
  forgejo_.on("GET", kWorkflowsPath, {200, "[]"});
  RunResult empty = ostik({"ci", "workflow", "list", "--repo", "o/r"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "no workflows found\n");

  // Forgejo looks in .forgejo, .gitea and .github, in that order.
  for (const char* dir : {".forgejo", ".gitea", ".github"}) {
    forgejo_.on("GET", std::string("/api/v1/repos/o/r/contents/") + dir + "/workflows",
                {404, R"({"message":"GetContentsOrList"})"
                      "\n"});
  }
  RunResult missing = ostik({"ci", "workflow", "list", "--repo", "o/r"});
  EXPECT_EQ(missing.status, 1);
  // The answer is carried as received, its final newline included.
  EXPECT_TRUE(missing.err.starts_with(
      "Error: listing workflows: HTTP 404: {\"message\":\"GetContentsOrList\"}\n\n"))
      << missing.err;

  expectFailure(ostik({"ci", "workflow", "list"}, withoutToken()),
                "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(CiWorkflowE2E, RunDispatchesTheWorkflowOnTheRef) {
  const std::string path = "/api/v1/repos/quillfen/ostik/actions/workflows/ci.yml/dispatches";
  forgejo_.on("POST", path, {200, "whatever the server says, not JSON"});

  RunResult r = ostik({"ci", "workflow", "run", "ci.yml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"main\"\n");
  EXPECT_EQ(r.err, "");

  RunResult branch = ostik({"ci", "workflow", "run", "ci.yml", "--ref", "feat/\"q\"&x"});
  EXPECT_EQ(branch.status, 0) << branch.err;
  EXPECT_EQ(branch.out, "Dispatched ci.yml on ref \"feat/\\\"q\\\"&x\"\n");

  auto requests = forgejo_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, path);
    expectAuthHeaders(req);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(requests[0].body, R"({"ref":"main"})");
  EXPECT_EQ(requests[1].body, R"({"ref":"feat/\"q\"\u0026x"})");
}

TEST_F(CiWorkflowE2E, RunFailures) {
  forgejo_.on("POST", "*", {422, R"({"message":"workflow has no workflow_dispatch trigger"})"});
  expectFailure(
      ostik({"ci", "workflow", "run", "build.yml", "--repo", "o/r"}),
      R"(dispatching workflow: HTTP 422: {"message":"workflow has no workflow_dispatch trigger"})");
  ASSERT_EQ(forgejo_.requestCount(), 1u);
  EXPECT_EQ(forgejo_.requests()[0].target,
            "/api/v1/repos/o/r/actions/workflows/build.yml/dispatches");

  // The argument count is checked before any token is looked for.
  expectFailure(ostik({"ci", "workflow", "run"}, withoutToken()), "accepts 1 arg(s), received 0");
  expectFailure(ostik({"ci", "workflow", "run", "a.yml", "b.yml"}, withoutToken()),
                "accepts 1 arg(s), received 2");
  expectFailure(ostik({"ci", "workflow", "run", "a.yml"}, withoutToken()),
                "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_EQ(forgejo_.requestCount(), 1u);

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
