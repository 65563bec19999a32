/*
 * Asks the kernel for the far end of a connected socket and turns it into printable text and a
 * loopback flag; an IPv4 client seen through an IPv6 socket is given as plain IPv4.
 */
#include "core/http/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace ostik::http_detail {

PeerAddress peerAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  PeerAddress peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return peer;
  char text[INET6_ADDRSTRLEN] = {0};
  if (storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    peer.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  } else if (storage.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4{};
      // The last four of the sixteen bytes hold the IPv4 address, already in network order.
      std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
      peer.loopback = v6->sin6_addr.s6_addr[12] == 127;
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      peer.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
  }
  peer.text = text;
  return peer;
}

}  // namespace ostik::http_detail
