// Making room: which idle connection closes when accepting is at a bound.
#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/http/connection.h"
#include "core/http/server_state.h"

namespace ostik::http_detail {

bool Shared::canEvict() {
  std::lock_guard lock(mu);
  if (evicting > 0) return false;
  return std::any_of(connections.begin(), connections.end(), [](const Connection* c) {
    return c->phase().state == Connection::State::kIdle;
  });
}

bool Shared::evictIdle() {
  std::lock_guard lock(mu);
  if (evicting > 0) return true;
  // Each idle connection's deadline is copied once: its own thread may
  // rewrite it meanwhile, and the order must stand on values that hold still.
  std::vector<std::pair<long long, Connection*>> idle;
  for (Connection* connection : connections) {
    const Connection::Phase phase = connection->phase();
    if (phase.state == Connection::State::kIdle) idle.emplace_back(phase.deadline, connection);
  }
  std::sort(idle.begin(), idle.end());
  for (const auto& [deadline, connection] : idle) {
    if (connection->requestWaiting()) continue;
    ConnectionPtr chosen = connection->weak_from_this().lock();
    if (!chosen) continue;  // closing already
    connection->evicted = true;
    ++evicting;
    // The lambda owns the connection and is destroyed on the loop, never
    // here under the lock that the connection's destructor takes.
    net::post(connection->executor(), [this, chosen = std::move(chosen)] {
      std::lock_guard lock(mu);
      chosen->settleEviction();
    });
    return true;
  }
  return false;
}

void Shared::spareLocked(Connection* connection) {
  connection->evicted = false;
  --evicting;
  wake();
}

void Shared::spare(Connection* connection) {
  std::lock_guard lock(mu);
  if (connection->evicted) spareLocked(connection);
}

}  // namespace ostik::http_detail
