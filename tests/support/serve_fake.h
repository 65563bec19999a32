// Puts one of the in-memory service fakes (tests/fakes/) behind a scriptable
// test server: every request without a rule of its own is answered by the
// fake, for as long as the returned guard lives.
//
//   TlsFakeServer server;
//   fakes::FakeForgejo forgejo;
//   ServedFake served = serveFake(server, forgejo);
//
// The guard's end waits for calls into the fake still running on the
// server's threads, and later requests are answered 503: so the fake may be
// destroyed right after the guard, whatever the server still receives.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "fakes/fake_request.h"
#include "support/fake_http_server.h"

namespace ostik::testing {

class ServedFake {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
    bool closed = false;
  };

  explicit ServedFake(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ServedFake(ServedFake&&) = default;
  ServedFake& operator=(ServedFake&& other) noexcept {
    close();
    gate_ = std::move(other.gate_);
    return *this;
  }
  ~ServedFake() { close(); }

 private:
  void close() {
    if (!gate_) return;
    std::unique_lock lock(gate_->mu);
    gate_->closed = true;
    gate_->idle.wait(lock, [&] { return gate_->running == 0; });
  }

  std::shared_ptr<Gate> gate_;
};

template <typename Fake>
[[nodiscard]] ServedFake serveFake(FakeServerBase& server, Fake& fake) {
  auto gate = std::make_shared<ServedFake::Gate>();
  server.setDefault([&fake, gate](const RecordedRequest& r) {
    {
      std::lock_guard lock(gate->mu);
      if (gate->closed) return FakeAnswer{503, "the fake is gone\n"};
      ++gate->running;
    }
    fakes::FakeReply reply = fake.handle(fakes::FakeRequest{r.method, r.target, r.headers, r.body});
    {
      std::lock_guard lock(gate->mu);
      --gate->running;
    }
    gate->idle.notify_all();
    return FakeAnswer{reply.status, std::move(reply.body), std::move(reply.headers)};
  });
  return ServedFake(std::move(gate));
}

}  // namespace ostik::testing
