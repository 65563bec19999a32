// A minimal webhook relay for development and tests, kept in memory.
//
//   dev_relay --listen 127.0.0.1:8089 [--deliver-to-loopback]
//
//   POST   /register       add (or refresh) a registration {"repo","issue","branch","url"}
//   DELETE /register       withdraw the registration with exactly those members
//   GET    /registrations  the registrations as a JSON array
//   POST   /events         a WakeupEvent; POSTed once to every matching registration,
//                          answered with {"delivered":N,"failed":M} when all are done
//
// A registration with an issue receives that issue's events, one with a
// branch that branch's events, one with neither every event of its repo.
// With --deliver-to-loopback each delivery goes to 127.0.0.1 at the
// registered port and path, whatever host the callback URL names, so that a
// demo or a test never sends anything to the machine's LAN address.
#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/http_server.h"
#include "core/json.h"
#include "core/signals.h"
#include "dispatcher/event.h"
#include "relay/relay_client.h"

namespace {

using ostik::Error;
using ostik::HttpClient;
using ostik::HttpServer;
using ostik::Result;
using ostik::ServerRequest;
using ostik::ServerResponse;
using ostik::relay::AgentRegistration;

// 1 MiB (1,048,576 bytes), the limit given to readBody for registrations and events alike.
constexpr std::size_t kMaxBody = 1 << 20;

// Request handlers and delivery threads log at the same time. The function-local mutex is shared
// by all callers and keeps their lines from mixing.
void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cerr << "dev-relay: " << line << "\n" << std::flush;
}

// All four members make up the identity, so the same repo and issue with another URL is a second
// registration and gets its own delivery.
bool sameRegistration(const AgentRegistration& a, const AgentRegistration& b) {
  return a.repo == b.repo && a.issue == b.issue && a.branch == b.branch && a.url == b.url;
}

bool matches(const AgentRegistration& r, const ostik::dispatcher::WakeupEvent& e) {
  if (r.repo != e.repo) return false;
  if (r.issue == 0 && r.branch.empty()) return true;  // wildcard
  // Either one is enough: a registration with issue 7 and branch "fix" receives events for issue 7
  // on any branch and events for "fix" with any issue. The tests for 0 and empty keep an unset
  // member from matching an event that lacks it too.
  return (r.issue != 0 && r.issue == e.issue) || (!r.branch.empty() && r.branch == e.branch);
}

// "http://host:port/path" -> "http://127.0.0.1:port/path".
Result<std::string> toLoopback(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    return Error(fmt::format("cannot deliver to {} on loopback: not an http URL", url));
  }
  const std::size_t hostStart = kScheme.size();
  const std::size_t pathStart = std::min(url.find_first_of("/?#", hostStart), url.size());
  const std::string authority = url.substr(hostStart, pathStart - hostStart);
  std::string port = "80";
  const std::size_t colon = authority.rfind(':');
  // A colon with a "]" after it lies inside an IPv6 address. "[::1]" therefore keeps port 80,
  // while "[::1]:9000" gives 9000.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    port = authority.substr(colon + 1);
  }
  return fmt::format("http://127.0.0.1:{}{}", port, url.substr(pathStart));
}

// Holds the registrations and passes events on to them. Handlers may run at the same time, so they
// touch the list only under mu_, and no delivery is made while it is held.
class Relay {
 public:
  explicit Relay(bool loopback) : loopback_(loopback) {}

  void handleRegister(ServerRequest& request, ServerResponse& response) {
    const std::string& method = request.method();
    if (method != "POST" && method != "DELETE") {
      ostik::writeError(response, 405, "method not allowed");
      return;
    }
    auto reg = ostik::json::decode<AgentRegistration>(request.readBody(kMaxBody));
    if (!reg || reg->repo.empty() || reg->url.empty()) {
      ostik::writeError(response, 400, "a registration needs repo and url");
      return;
    }
    // Held from the search to the change, so that two equal POSTs cannot both miss the entry and
    // add it twice, and so that the iterator stays valid for erase.
    std::lock_guard lock(mu_);
    auto found = std::find_if(registrations_.begin(), registrations_.end(),
                              [&](const auto& r) { return sameRegistration(r, *reg); });
    const std::string what = ostik::json::encode(*reg);
    if (method == "POST") {
      if (found == registrations_.end()) {
        registrations_.push_back(*reg);
        say("registered " + what);
      } else {
        // A refresh changes nothing in the list. Entries carry no expiry and stay until a DELETE
        // or the end of the process.
        say("refreshed " + what);
      }
      return;
    }
    if (found == registrations_.end()) {
      ostik::writeError(response, 404, "no such registration");
      return;
    }
    registrations_.erase(found);
    say("deregistered " + what);
  }

  void handleList(ServerRequest& request, ServerResponse& response) {
    if (request.method() != "GET") {
      ostik::writeError(response, 405, "method not allowed");
      return;
    }
    ostik::json::Writer w;
    w.beginArray();
    {
      std::lock_guard lock(mu_);
      for (const auto& r : registrations_) AgentRegistration::jsonRecord().write(w, r);
    }
    w.endArray();
    response.setHeader("Content-Type", "application/json");
    response.body = w.take() + "\n";
  }

  void handleEvent(ServerRequest& request, ServerResponse& response) {
    if (request.method() != "POST") {
      ostik::writeError(response, 405, "method not allowed");
      return;
    }
    auto event = ostik::dispatcher::decodeWakeupEvent(request.readBody(kMaxBody));
    if (!event) {
      ostik::writeError(response, 400, "invalid JSON");
      return;
    }
    // Matches are copied under the lock and delivered after it is released, so a slow receiver
    // does not hold up registering or listing. A registration withdrawn in between still gets this
    // event.
    std::vector<AgentRegistration> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& r : registrations_) {
        if (matches(r, *event)) targets.push_back(r);
      }
    }
    // Receivers get the decoded event encoded anew, not the bytes that were posted. It is encoded
    // once and shared by all deliveries.
    const std::string body = ostik::json::encode(*event);
    std::vector<std::future<bool>> deliveries;
    for (const auto& target : targets) {
      // launch::async starts each delivery at once, so the receivers are served side by side. The
      // target is copied because the loop variable ends with its iteration; body and event may be
      // references because the futures are waited for before this function returns.
      deliveries.push_back(std::async(std::launch::async, [this, &body, &event, target] {
        return deliver(event->event, body, target.url);
      }));
    }
    int delivered = 0;
    int failed = 0;
    // get() waits for each delivery, so the poster is answered after about the time of the slowest
    // one. The conditional yields the counter itself: with three targets and one refusal,
    // delivered ends at 2 and failed at 1.
    for (auto& d : deliveries) (d.get() ? delivered : failed) += 1;
    if (targets.empty())
      say(fmt::format("{} event for {} matched no registration", event->event, event->repo));
    response.setHeader("Content-Type", "application/json");
    response.body = fmt::format("{{\"delivered\":{},\"failed\":{}}}\n", delivered, failed);
  }

 private:
  // Makes one attempt without a retry. Each failure is logged here and comes back as false, so it
  // only adds to the failed count in the answer.
  bool deliver(const std::string& type, const std::string& body, const std::string& url) {
    std::string to = url;
    if (loopback_) {
      auto rewritten = toLoopback(url);
      if (!rewritten) {
        say(rewritten.error().message());
        return false;
      }
      to = *rewritten;
    }
    auto answer = client_.postJson(to, body);
    if (!answer) {
      say(fmt::format("delivering {} to {} failed: {}", type, to, answer.error().message()));
      return false;
    }
    // Redirects count as failures too: only a status below 300 is a delivery.
    if (answer->status >= 300) {
      say(fmt::format("delivering {} to {} failed: HTTP {}: {}", type, to, answer->status,
                      answer->body));
      return false;
    }
    say(fmt::format("delivered {} to {} (HTTP {})", type, to, answer->status));
    return true;
  }

  const bool loopback_;
  // The dispatcher answers a /claude comment only after it dispatched and
  // commented, which may take several seconds.
  const HttpClient client_{std::chrono::seconds(30)};
  // Guards registrations_. The loopback flag and the client are const and are used by the delivery
  // threads without it.
  std::mutex mu_;
  // Free of duplicates, since handleRegister searches before it adds. Listing and delivery follow
  // the order of registration.
  std::vector<AgentRegistration> registrations_;
};

int usage() {
  std::cerr << "usage: dev_relay --listen HOST:PORT [--deliver-to-loopback]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any thread starts: threads inherit the signal mask, and one without the block
  // could take the signal before the waiting thread sees it.
  ostik::ShutdownSignals::block();
  std::string listen = "127.0.0.1:8089";
  bool loopback = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A "--listen" with no value after it fails this test and falls through to the usage message.
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (arg.starts_with("--listen=")) {
      listen = std::string(arg.substr(9));
    } else if (arg == "--deliver-to-loopback") {
      loopback = true;
    } else {
      return usage();
    }
  }
  // The last colon splits host and port, so an IPv6 host may contain colons of its own.
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  int port = 0;
  try {
    // stoi throws when there is no number or it does not fit an int. Both end in the usage
    // message.
    port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    return usage();
  }

  Relay relay(loopback);
  ostik::Router router;
  router.route("/register",
               [&](ServerRequest& q, ServerResponse& r) { relay.handleRegister(q, r); });
  router.route("/registrations",
               [&](ServerRequest& q, ServerResponse& r) { relay.handleList(q, r); });
  router.route("/events", [&](ServerRequest& q, ServerResponse& r) { relay.handleEvent(q, r); });
  HttpServer server(listen.substr(0, colon), port, router);
  // Kept apart from serve() so that an address that cannot be bound ends the program before the
  // signal thread exists.
  if (auto st = server.listen(); !st) {
    std::cerr << "dev-relay: " << st.error().message() << "\n";
    return 1;
  }
  say(fmt::format("listening on {}:{}{}", listen.substr(0, colon), server.port(),
                  loopback ? " (delivering to 127.0.0.1)" : ""));

  // serve() occupies the main thread, so another one waits for the signal and closes the server.
  // It is detached because serve() can also end with an error, and a join would then wait for a
  // signal that may not come.
  std::thread signals([&] {
    ostik::ShutdownSignals::wait();
    server.close();
  });
  signals.detach();
  auto served = server.serve();
  if (!served) {
    std::cerr << "dev-relay: " << served.error().message() << "\n";
    return 1;
  }
  return 0;
}
