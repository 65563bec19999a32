// Telling the service manager what state this process is in, through the
// datagram socket it names in NOTIFY_SOCKET: a path, or an abstract socket
// name written with a leading '@'. Without NOTIFY_SOCKET there is nobody to
// tell, and notifying succeeds at once.
#pragma once

#include <string_view>

#include "core/error.h"

namespace ostik {

// Sends `state`, e.g. "READY=1" or "STOPPING=1", as one datagram, without
// waiting: a socket whose buffer is full fails at once. Fails with
// "notifying service manager: <reason>".
Status notifyServiceManager(std::string_view state);

}  // namespace ostik
