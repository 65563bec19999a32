// The system's reasons for a failed call, in the form every error text of
// this program uses: the C library's description with its first letter in
// lower case ("no such file or directory", "permission denied").
#pragma once

#include <string>

namespace ostik {

// The reason for errno value `error`.
std::string errnoText(int error);

// The description of signal number `signal` ("terminated", "killed").
std::string signalText(int signal);

}  // namespace ostik
