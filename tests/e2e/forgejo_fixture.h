// Shared pieces of the Forgejo command tests: a fake Forgejo over TLS on
// 127.0.0.1 whose throwaway CA the child trusts through SSL_CERT_FILE. It
// answers 200 with an empty body until a test calls useFake(); from then on
// the in-memory Forgejo answers whatever no rule of the test does.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_forgejo.h"
#include "support/run_ostik.h"
#include "support/serve_fake.h"
#include "support/tls_fake_server.h"

namespace ostik::testing {

class ForgejoE2E : public ::testing::Test {
 protected:
  // A new in-memory Forgejo behind the server, in place of any earlier one,
  // holding the repositories o/r and quillfen/ostik and the user "dev", who
  // may write to both and whose token (all scopes) becomes the one ostik is
  // given.
  fakes::FakeForgejo& useFake() {
    served_ = ServedFake(nullptr);
    fakes::FakeForgejo& fake = fake_.emplace();
    fake.addUser("dev", {.password = "dev-password"});
    token_ = fake.addToken("dev", {"all"});
    for (const char* repo : {"o/r", "quillfen/ostik"}) {
      fake.addRepo(repo);
      fake.setPermission(repo, "dev", "write");
    }
    served_ = serveFake(forgejo_, fake);
    return fake;
  }

  // Runs ostik with `args` followed by --host pointing at the fake, the
  // fake's CA trusted and FORGEJO_TOKEN set to token_ unless `opts` says
  // otherwise.
  RunResult ostik(std::vector<std::string> args, RunOptions opts = {}) {
    args.push_back("--host");
    args.push_back(forgejo_.host());
    opts.env.try_emplace("SSL_CERT_FILE", TlsFakeServer::caFile());
    opts.env.try_emplace("FORGEJO_TOKEN", token_);
    return runOstik(args, opts);
  }

  static RunOptions withoutToken() {
    RunOptions opts;
    opts.env["FORGEJO_TOKEN"] = std::nullopt;
    return opts;
  }

  // Every request must carry the token and ask for JSON.
  void expectAuthHeaders(const RecordedRequest& req) { expectAuthHeaders(req, token_); }
  void expectAuthHeaders(const RecordedRequest& req, const std::string& token) {
    EXPECT_EQ(req.header("Authorization"), "token " + token) << req.target;
    EXPECT_EQ(req.header("Accept"), "application/json") << req.target;
  }

  std::optional<fakes::FakeForgejo> fake_;  // outlives the server that answers with it
  TlsFakeServer forgejo_;
  ServedFake served_{nullptr};  // ends before the fake and its server
  std::string token_ = "tok";
};

}  // namespace ostik::testing
