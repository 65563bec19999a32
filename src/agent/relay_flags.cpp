/*
 * Declares the relay flags on a command, reads them back into RelayFlags and builds the relay
 * registration from them. The flag names tie the steps together: a handler may call readRelayFlags
 * only if its command went through addRelayFlags, and a renamed flag must change in both.
 */
#include "agent/relay_flags.h"

#include <utility>

namespace ostik::agent {

relay::AgentRegistration RelayFlags::registration(std::string callbackUrl) const {
  relay::AgentRegistration r;
  r.repo = repo;
  r.issue = issue;
  r.branch = branch;
  // Takes the argument, not the url member, so a caller can register an address it derived itself.
  r.url = std::move(callbackUrl);
  return r;
}

void addRelayFlags(cli::Command& command) {
  command.flagString("relay", relay::kDefaultRelayUrl, "Relay base URL")
      .flagString("repo", kDefaultRepo, "repo in owner/name form")
      .flagInt("issue", 0, "issue or PR number to watch (mutually exclusive with --branch/--all)")
      .flagString("branch", "",
                  "branch to watch for CI events (mutually exclusive with --issue/--all)")
      .flagBool("all", false, "wildcard: receive all repo events regardless of branch or issue")
      .flagString("url", "", "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

RelayFlags readRelayFlags(const cli::Context& ctx) {
  RelayFlags f;
  f.relay = ctx.str("relay");
  f.repo = ctx.str("repo");
  f.issue = ctx.integer("issue");
  f.branch = ctx.str("branch");
  f.all = ctx.boolean("all");
  f.url = ctx.str("url");
  return f;
}

}  // namespace ostik::agent
