// The address a connection comes from.
#pragma once

#include <string>

namespace ostik::http_detail {

struct PeerAddress {
  std::string text;
  bool loopback = false;
};

// The peer of a connected socket; empty text when it cannot be learnt.
PeerAddress peerAddress(int fd);

}  // namespace ostik::http_detail
