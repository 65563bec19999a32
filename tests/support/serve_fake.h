// Puts one of the in-memory service fakes (tests/fakes/) behind a scriptable
// test server: every request without a rule of its own is answered by the
// fake.
//
//   TlsFakeServer server;
//   fakes::FakeForgejo forgejo;
//   serveFake(server, forgejo);
#pragma once

#include "fakes/fake_request.h"
#include "support/fake_http_server.h"

namespace ostik::testing {

template <typename Fake>
void serveFake(FakeServerBase& server, Fake& fake) {
  server.setDefault([&fake](const RecordedRequest& r) {
    fakes::FakeReply reply = fake.handle(fakes::FakeRequest{r.method, r.target, r.headers, r.body});
    return FakeAnswer{reply.status, std::move(reply.body), std::move(reply.headers)};
  });
}

}  // namespace ostik::testing
