// The slot-free notice: tells the dispatcher that a slot has finished its
// work. `agent done` sends it on request and the wakeup listener on exit.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/peer_call.h"

namespace ostik::agent {

// The agent tools' calls to the dispatcher are bounded so that a dispatcher
// that accepts a connection and never answers cannot hold up a shutdown.
inline constexpr std::chrono::seconds kDispatcherTimeout{30};

// How the agent tools judge the dispatcher's answers: a status below 300 is
// success, a refusal reads "HTTP <status>: <body>" with the body as received.
inline constexpr Peer kDispatcherPeer{.trimBody = false};

// POSTs {"slot":"<slot>"} to dispatcherUrl + "/slot/free", with the API
// token when there is one. A status below 300 is success; otherwise "HTTP
// <status>: <body>". Transport failures are returned unchanged. No retry.
Status notifyDispatcherDone(const std::string& dispatcherUrl, const std::string& slot,
                            const std::string& apiToken = "");

}  // namespace ostik::agent
