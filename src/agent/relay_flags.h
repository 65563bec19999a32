// The relay flags that `agent wakeup`, `agent register` and `agent deregister`
// each define locally (they are not inherited from `agent`), and the relay
// registration they describe.
//
// No command checks the scope flags against each other: "mutually exclusive"
// is advice in the help text. --all never reaches the relay; it only lets
// `wakeup` start without --issue or --branch, which makes a wildcard.
#pragma once

#include <cstdint>
#include <string>

#include "cli/command.h"
#include "relay/relay_client.h"

namespace ostik::agent {

inline constexpr const char* kDefaultRepo = "quillfen/ostik";

struct RelayFlags {
  std::string relay;  // base URL; "/register" is appended per call
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  bool all = false;
  std::string url;

  std::string registerUrl() const { return relay + "/register"; }
  // The registration for `callbackUrl` (--url or one derived by the caller).
  relay::AgentRegistration registration(std::string callbackUrl) const;
};

void addRelayFlags(cli::Command& command);
RelayFlags readRelayFlags(const cli::Context& ctx);

}  // namespace ostik::agent
