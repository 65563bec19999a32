// The local IPv4 address that callers put into their relay callback URLs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/system_error.h"
#include "relay/relay_client.h"

namespace ostik::relay {
namespace {

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The IPv4 form of an address: itself, or the last four bytes of an
// IPv4-mapped IPv6 address. Loopback and other IPv6 addresses have none.
std::optional<in_addr> usableIPv4(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  in_addr v4{};
  if (address->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || !IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    std::memcpy(&v4, v6.s6_addr + 12, 4);
  } else {
    return std::nullopt;
  }
  if ((ntohl(v4.s_addr) >> 24) == 127) return std::nullopt;
  return v4;
}

}  // namespace

Result<std::string> lanIp() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return Error(fmt::format("listing network interfaces: {}", errnoText(errno)));
  }
  std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);

  // getifaddrs gives one entry per address, in the order the kernel lists
  // interfaces and their addresses. Group the entries by interface, keeping
  // the order in which each interface first appears, so that "the first
  // interface with an IPv4 address" does not depend on how the entries of
  // different interfaces happen to interleave.
  struct Interface {
    std::string name;
    unsigned flags = 0;
    std::vector<const sockaddr*> addresses;
  };
  std::vector<Interface> interfaces;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name ? entry->ifa_name : "";
    Interface* target = nullptr;
    for (Interface& known : interfaces) {
      if (known.name == name) target = &known;
    }
    if (target == nullptr) {
      interfaces.push_back({name, entry->ifa_flags, {}});
      target = &interfaces.back();
    }
    target->addresses.push_back(entry->ifa_addr);
  }

  for (const Interface& interface : interfaces) {
    if ((interface.flags & IFF_UP) == 0 || (interface.flags & IFF_LOOPBACK) != 0) continue;
    for (const sockaddr* address : interface.addresses) {
      std::optional<in_addr> v4 = usableIPv4(address);
      if (!v4) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &*v4, text, sizeof text) == nullptr) continue;
      return std::string(text);
    }
  }
  return Error("no non-loopback IPv4 address found");
}

}  // namespace ostik::relay
