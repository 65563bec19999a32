// A quick reader for plain JSON documents, the shape nearly every event and
// answer has: objects, arrays, strings of valid UTF-8 without surrogate
// escapes, integers of at most 18 digits, true, false and null, nested at
// most 128 deep. It reads such a document into the very Value the general
// reader gives, and gives up on anything else, errors included, leaving
// that to the general reader (json::parse does both).
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace ostik::json {

std::optional<Value> parsePlain(std::string_view text);

}  // namespace ostik::json
