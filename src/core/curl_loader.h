// The program loads libcurl on its first HTTP call instead of at start
// (see curl_loader.cpp); the HTTP client calls libcurl's functions as
// usual. A command that makes no HTTP call never loads it.
#pragma once

#include <string>

namespace ostik {

// Why libcurl could not be loaded ("" once it is loaded). Loads it when no
// call has yet.
const std::string& curlLoadError();

}  // namespace ostik
