// Fakes shared by the dispatcher tests: a slot's wakeup listener, a
// commenter that records what it would post, a capture of the log, the
// dispatcher they are built into, and ways to give it busy slots and
// queued work through the public operations.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/access.h"
#include "core/http_server.h"
#include "core/json.h"
#include "core/time.h"
#include "dispatcher/dispatcher.h"
#include "forgejo/commenter.h"
#include "support/fake_http_server.h"

namespace ostik::dispatcher::fakes {

// A slot listener on 127.0.0.1 that reports `name` on /healthz and accepts
// every /wakeup with 200.
class FakeSlot {
 public:
  explicit FakeSlot(std::string name) : name_(std::move(name)) {
    reportName(name_);
    server.on("POST", "/wakeup", ostik::testing::FakeAnswer{200, ""});
  }

  void reportName(const std::string& reported) {
    server.on("GET", "/healthz",
              ostik::testing::FakeAnswer{
                  200, fmt::format(R"({{"slot":{},"status":"ok"}})", json::quoteString(reported))});
  }

  // Answers the identity question as a listener holding `apiToken` does:
  // with the proof of the nonce the dispatcher sends.
  void holdToken(const std::string& apiToken) {
    server.on("GET", "/healthz", [this, apiToken](const ostik::testing::RecordedRequest& r) {
      const std::size_t at = r.target.find("nonce=");
      const std::string nonce = at == std::string::npos ? "" : r.target.substr(at + 6);
      const Result<std::string> proof = identityProof(apiToken, nonce);
      return ostik::testing::FakeAnswer{
          200, fmt::format(R"({{"slot":{},"status":"ok","proof":"{}"}})", json::quoteString(name_),
                           proof ? *proof : "")};
    });
  }

  SlotConfig config(std::string token = "") const {
    return {name_, server.url(), std::move(token)};
  }
  const std::string& name() const { return name_; }
  std::vector<ostik::testing::RecordedRequest> wakeups() const {
    return server.requestsTo("/wakeup", "POST");
  }
  std::size_t healthChecks() const { return server.requestsTo("/healthz").size(); }

  ostik::testing::FakeHttpServer server;

 private:
  std::string name_;
};

// A slot listener that takes connections (the kernel completes them into
// the backlog) and never answers: every call to it runs into its time-out.
class HungListener {
 public:
  HungListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool ok = fd_ >= 0 &&
                    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    ::listen(fd_, 128) == 0 &&
                    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(ok) << "cannot open a listening socket";
    port_ = ntohs(address.sin_port);
  }
  ~HungListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  HungListener(const HungListener&) = delete;
  HungListener& operator=(const HungListener&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct PostedComment {
  std::string repo;
  int64_t number = 0;
  std::string body;
  bool operator==(const PostedComment&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const PostedComment& c) {
  return os << c.repo << "#" << c.number << ": " << c.body;
}

// Records every comment, whichever token it would be signed with: the
// commenters made by withToken share one record with their origin.
class RecordingCommenter : public ForgejoCommenter {
 public:
  Status postComment(const std::string& repo, int64_t number, const std::string& body) override {
    std::lock_guard lock(record_->mu);
    record_->posted.push_back({repo, number, body});
    if (record_->failWith) return Error(*record_->failWith);
    return {};
  }

  std::shared_ptr<ForgejoCommenter> withToken(const std::string& token) const override {
    {
      std::lock_guard lock(record_->mu);
      record_->tokens.push_back(token);
    }
    auto copy = std::make_shared<RecordingCommenter>();
    copy->record_ = record_;
    return copy;
  }

  void failWith(std::string message) {
    std::lock_guard lock(record_->mu);
    record_->failWith = std::move(message);
  }
  std::vector<PostedComment> posted() const {
    std::lock_guard lock(record_->mu);
    return record_->posted;
  }
  // The tokens withToken was asked for, in order.
  std::vector<std::string> tokens() const {
    std::lock_guard lock(record_->mu);
    return record_->tokens;
  }

 private:
  struct Record {
    std::mutex mu;
    std::vector<PostedComment> posted;
    std::vector<std::string> tokens;
    std::optional<std::string> failWith;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// Captures standard error (where the dispatcher logs) for the lifetime of
// the object; lines() returns the messages without their time stamps.
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
  }

  std::vector<std::string> lines() {
    if (!taken_) {
      text_ = ::testing::internal::GetCapturedStderr();
      taken_ = true;
    }
    std::vector<std::string> out;
    std::istringstream in(text_);
    constexpr std::size_t kStamp = sizeof("2006/01/02 15:04:05 ") - 1;
    for (std::string line; std::getline(in, line);) {
      out.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
    }
    return out;
  }

 private:
  bool taken_ = false;
  std::string text_;
};

// A dispatcher's routes served on a free port of 127.0.0.1 until the object
// goes away; handlers still running are waited for then.
class ServedRoutes {
 public:
  explicit ServedRoutes(Dispatcher& dispatcher) : server_("127.0.0.1", 0, dispatcher.router()) {
    if (Status listening = server_.listen(); !listening) {
      ADD_FAILURE() << listening.error().message();
      return;
    }
    serving_ = std::thread([this] { (void)server_.serve(); });
  }
  ~ServedRoutes() {
    server_.close();
    if (serving_.joinable()) serving_.join();
  }
  ServedRoutes(const ServedRoutes&) = delete;
  ServedRoutes& operator=(const ServedRoutes&) = delete;

  int port() const { return server_.port(); }
  // "http://127.0.0.1:PORT" followed by `target`.
  std::string url(std::string_view target) const {
    return fmt::format("http://127.0.0.1:{}{}", port(), target);
  }

 private:
  HttpServer server_;
  std::thread serving_;
};

// A dispatcher on the tests' own URL with these slots; a recording
// commenter unless another one is given.
inline std::unique_ptr<Dispatcher> makeDispatcher(
    std::vector<SlotConfig> slots, std::shared_ptr<ForgejoCommenter> commenter = nullptr,
    std::string stateFile = "", std::string matrixBotToken = "") {
  if (!commenter) commenter = std::make_shared<RecordingCommenter>();
  return std::make_unique<Dispatcher>(Dispatcher::Options{
      .selfUrl = "http://10.1.2.3:18081",
      .matrixBotToken = std::move(matrixBotToken),
      .slots = std::move(slots),
      .commenter = std::move(commenter),
      .stateFile = std::move(stateFile),
  });
}

// The slot as the dispatcher shows it.
inline SlotView slotView(const Dispatcher& d, const std::string& name) {
  for (const SlotView& slot : d.snapshot().slots) {
    if (slot.name == name) return slot;
  }
  ADD_FAILURE() << "no slot " << name;
  return {};
}

// What a state file written while `name` was busy would restore.
struct BusySlot {
  std::string name;
  int64_t issue = 0;
  int64_t openedPr = 0;
  std::string repo = "quillfen/ostik";
  Timestamp assignedAt = *Timestamp::parse("2026-12-15T03:21:19.5+01:00");
};

// Makes the slot busy as a restart would: through restore, so its listener
// must pass the identity check. Logs the restore's line.
inline void setBusy(Dispatcher& d, const BusySlot& busy) {
  DispatcherState state;
  state.slots[busy.name] =
      PersistedSlot{"busy", busy.issue, busy.repo, busy.assignedAt, busy.openedPr};
  d.restore(state);
  EXPECT_EQ(slotView(d, busy.name).status, SlotStatus::kBusy) << "its listener was not found";
}

// Records the pull request a free slot opened, as a restart would.
inline void setOpenedPr(Dispatcher& d, const std::string& name, int64_t pr) {
  DispatcherState state;
  state.slots[name] = PersistedSlot{"free", 0, "", Timestamp(), pr};
  d.restore(state);
}

// Puts work behind the queue as a restart would (logs the restore's line).
inline void enqueue(Dispatcher& d, std::vector<QueuedWork> work) {
  DispatcherState state;
  state.queue = std::move(work);
  d.restore(state);
}

inline WakeupEvent issueComment(int64_t issue, std::string repo = "quillfen/ostik") {
  WakeupEvent evt;
  evt.event = "issue_comment";
  evt.repo = std::move(repo);
  evt.issue = issue;
  evt.title = fmt::format("Issue {}", issue);
  evt.user = "mira";
  evt.comment = "/claude do it";
  return evt;
}

}  // namespace ostik::dispatcher::fakes
