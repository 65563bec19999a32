#include "core/system_error.h"

#include <string.h>

#include <cstring>

namespace ostik {
namespace {

// Only an ASCII capital is lowered: the descriptions are ASCII in the C
// locale, and a byte of a multi-byte character must stay as it is.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string errnoText(int error) { return lowerFirst(std::strerror(error)); }

std::string signalText(int signal) { return lowerFirst(::strsignal(signal)); }

}  // namespace ostik
