// The scriptable fake of fake_http_server.h over HTTPS.
//
// Its certificate is issued for IP 127.0.0.1 and DNS localhost by a throwaway
// CA, made with the `openssl` command once per test process in a temporary
// directory. Nothing trusts that CA unless a test says so:
//
//   TlsFakeServer forgejo;
//   forgejo.on("GET", "/api/v1/version", {200, R"({"version":"1"})"});
//   ScopedEnv trust("SSL_CERT_FILE", TlsFakeServer::caFile());  // or pass it to a child
//   ... request forgejo.url() + "/api/v1/version" ...
#pragma once

#include <memory>
#include <string>

#include "support/fake_http_server.h"
#include "support/scoped_env.h"

namespace ostik::testing {

class TlsFakeServer : public FakeServerBase {
 public:
  TlsFakeServer();  // listens on 127.0.0.1 at a free port and serves at once
  ~TlsFakeServer() override;
  TlsFakeServer(const TlsFakeServer&) = delete;
  TlsFakeServer& operator=(const TlsFakeServer&) = delete;

  int port() const;
  std::string url() const;   // "https://127.0.0.1:PORT"
  std::string host() const;  // "127.0.0.1:PORT"

  // Closes the listener and every connection.
  void stop();

  // PEM file of the throwaway CA that issued the server's certificate.
  static std::string caFile();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostik::testing
