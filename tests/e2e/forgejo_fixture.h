// Shared pieces of the Forgejo command tests: a fake Forgejo over TLS on
// 127.0.0.1 whose throwaway CA the child trusts through SSL_CERT_FILE.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/run_ostik.h"
#include "support/tls_fake_server.h"

namespace ostik::testing {

class ForgejoE2E : public ::testing::Test {
 protected:
  // Runs ostik with `args` followed by --host pointing at the fake, the
  // fake's CA trusted and FORGEJO_TOKEN set to "tok" unless `opts` says
  // otherwise.
  RunResult ostik(std::vector<std::string> args, RunOptions opts = {}) {
    args.push_back("--host");
    args.push_back(forgejo_.host());
    opts.env.try_emplace("SSL_CERT_FILE", TlsFakeServer::caFile());
    opts.env.try_emplace("FORGEJO_TOKEN", "tok");
    return runOstik(args, opts);
  }

  static RunOptions withoutToken() {
    RunOptions opts;
    opts.env["FORGEJO_TOKEN"] = std::nullopt;
    return opts;
  }

  // Every request must carry the token and ask for JSON.
  void expectAuthHeaders(const RecordedRequest& req, const std::string& token = "tok") {
    EXPECT_EQ(req.header("Authorization"), "token " + token) << req.target;
    EXPECT_EQ(req.header("Accept"), "application/json") << req.target;
  }

  TlsFakeServer forgejo_;
};

}  // namespace ostik::testing
