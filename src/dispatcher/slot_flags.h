// The slot configuration of `dispatcher run`, from its repeatable --slot
// name=URL and --slot-token name=token flags.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

// One SlotConfig per value, in order. Only the first "=" separates, so a URL
// may hold more of them (and commas); nothing is trimmed or validated
// beyond "both sides non-empty": "invalid --slot %q: expected name=URL".
// Repeated names all stay; the Dispatcher keeps the later one.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);

// Sets each named slot's token (the last slot of a repeated name; a later
// value for a name wins). Fails at the first malformed value ("invalid
// --slot-token %q: expected name=token") or unknown name ("--slot-token %q:
// no --slot named %q"); the value shown there has its token replaced by
// "***" ("slot-9=***").
Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

}  // namespace ostik::dispatcher
