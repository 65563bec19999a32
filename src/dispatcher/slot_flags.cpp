#include "dispatcher/slot_flags.h"

#include <map>

#include <fmt/format.h>

#include "core/text.h"

namespace ostik::dispatcher {

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const std::string& value : values) {
    const std::size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
      return Error(fmt::format("invalid --slot {}: expected name=URL", text::quote(value)));
    }
    slots.push_back({value.substr(0, eq), value.substr(eq + 1), ""});
  }
  return slots;
}

namespace {

// A --slot-token value as an error may show it: the token is a secret, and
// errors reach terminals and the service's journal. What stands after the
// first "=" is hidden, and so is a value without one, which is most likely a
// token given without its name.
std::string withoutToken(const std::string& value) {
  const std::size_t eq = value.find('=');
  if (eq == std::string::npos) return "***";
  return value.substr(0, eq + 1) + (eq + 1 == value.size() ? "" : "***");
}

}  // namespace

Status applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  // The dispatcher keeps the later of two slots of one name, so that is the
  // one a token must land on.
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < slots.size(); ++i) index[slots[i].name] = i;

  for (const std::string& value : values) {
    const std::size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
      return Error(fmt::format("invalid --slot-token {}: expected name=token",
                               text::quote(withoutToken(value))));
    }
    const std::string name = value.substr(0, eq);
    auto it = index.find(name);
    if (it == index.end()) {
      return Error(fmt::format("--slot-token {}: no --slot named {}",
                               text::quote(withoutToken(value)), text::quote(name)));
    }
    slots[it->second].token = value.substr(eq + 1);
  }
  return {};
}

}  // namespace ostik::dispatcher
