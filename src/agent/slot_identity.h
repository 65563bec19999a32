// Which agent slot a worktree belongs to, from its path alone.
//
// A slot's worktree directory is named ostik-slot-N (N >= 1); its name is
// that directory name and its wakeup listener listens on port N + 19998
// (slot 1 on 19999, slot 2 on 20000, ...). The dispatcher's slot names, the
// listener's health answer and account provisioning all use these names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ostik::agent {

struct SlotInfo {
  std::string name;  // the matching directory name, unchanged ("ostik-slot-7-old")
  int64_t port = 0;  // N + 19998; not checked against 65535

  bool operator==(const SlotInfo&) const = default;
};

// The nearest enclosing directory (the path's last element first, then its
// parents) whose name starts with "ostik-slot-", a sign and decimal digits
// forming an N > 0 that fits in 64 bits; what follows the digits is ignored.
// No file-system access. Fails with "not inside a ostik-slot-N worktree
// (current path: <path>)".
Result<SlotInfo> slotInfoFromPath(std::string_view path);

// slotInfoFromPath of the working directory; fails with "getting working
// directory: <cause>" when that cannot be determined.
Result<SlotInfo> currentSlotInfo();

}  // namespace ostik::agent
