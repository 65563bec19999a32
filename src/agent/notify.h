// The slot-free notice: tells the dispatcher that a slot has finished its
// work. `agent done` sends it on request and the wakeup listener on exit.
// Also the slot's own API token, which the slot's commands carry.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/peer_call.h"

namespace ostik::agent {

// The agent tools' calls to the dispatcher are bounded so that a dispatcher
// that accepts a connection and never answers cannot hold up a shutdown.
inline constexpr std::chrono::seconds kDispatcherTimeout{30};

// How the agent tools judge the dispatcher's answers: a status below 300 is
// success, a refusal reads "HTTP <status>: <body>" with the body as received.
inline constexpr Peer kDispatcherPeer{.trimBody = false};

// This slot's API token: from `file` when given (--slot-token-file), else
// OSTIK_SLOT_API_TOKEN; empty when neither has one. A slot set up before
// slots had tokens of their own may hold the API secret (OSTIK_API_TOKEN)
// instead: its token is then derived from it, never the secret itself sent
// or required, and `warn` receives a line saying that the slot should hold
// only its own token. Deriving needs the slot's name: without one that is
// an error rather than a listener left open.
Result<std::string> loadSlotApiToken(const std::string& file, const std::string& slot,
                                     const std::function<void(std::string_view)>& warn);

// POSTs {"slot":"<slot>"} to dispatcherUrl + "/slot/free", with the API
// token when there is one. A status below 300 is success; otherwise "HTTP
// <status>: <body>". Transport failures are returned unchanged. No retry.
Status notifyDispatcherDone(const std::string& dispatcherUrl, const std::string& slot,
                            const std::string& apiToken = "");

}  // namespace ostik::agent
