// The webhook relay client and the local address for callback URLs.
//
// A process that wants the repository's events registers a callback URL with
// the relay for one issue or pull request, one branch, or everything (a
// wildcard); the relay then POSTs each matching event there as one JSON
// record. Registering again refreshes; DELETE withdraws.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace ostik::relay {

// One registration as sent to the relay: "repo", then "issue" (only when not
// 0), "branch" (only when not empty), "url".
struct AgentRegistration {
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  std::string url;

  static const json::Record<AgentRegistration>& jsonRecord();
};

// The organisation's relay: the default of every --relay flag.
inline constexpr const char* kDefaultRelayUrl = "https://relay.quillfen.dev";

// Relay calls are bounded so that a relay that accepts a connection and never
// answers cannot hang a start-up or a shutdown for ever.
inline constexpr std::chrono::seconds kRelayTimeout{30};

// Sends `registration` with `method` ("POST" registers or refreshes, "DELETE"
// withdraws) to `url` (the relay base URL + "/register"). A status below 300
// is success; otherwise "relay returned HTTP %d: %s" with the answer's body.
// Transport failures are returned unchanged. No retry.
Status relayCall(const std::string& method, const std::string& url,
                 const AgentRegistration& registration);

// The first IPv4 address (or IPv4-mapped IPv6 address) of the first up,
// non-loopback interface, in the order the system lists them, as dotted
// decimal text; "no non-loopback IPv4 address found" when there is none.
Result<std::string> lanIp();

}  // namespace ostik::relay
