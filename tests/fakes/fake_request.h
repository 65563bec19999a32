// What the fakes of the outside services see of a request and answer with,
// whatever carries them (the scriptable test servers, the demo's own server).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"

namespace ostik::fakes {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query, as sent
  HttpHeaders headers;
  std::string body;

  // First header of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // The path, percent-decoded, without the query.
  std::string path() const;
  // The path as sent (still encoded), without the query.
  std::string rawPath() const;
  // Every value of the query parameter `name`, decoded, in order.
  std::vector<std::string> query(std::string_view name) const;
  // The first value of `name`, or "" (`present` tells whether it was there).
  std::string queryValue(std::string_view name, bool* present = nullptr) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  HttpHeaders headers;
};

// A JSON answer.
FakeReply jsonReply(int status, std::string body, HttpHeaders headers = {});

// %XX decoding ("+" stays, as in a path; `plusIsSpace` for query values).
std::string percentDecode(std::string_view s, bool plusIsSpace = false);

// Standard base64 decoding; nullopt-like empty result with `ok` false on
// malformed input.
std::string base64Decode(std::string_view s, bool* ok);

}  // namespace ostik::fakes
