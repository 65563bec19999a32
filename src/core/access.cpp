/*
 * Decides whether a caller is to be let in, by the token it carries, the address it comes from or
 * the local user behind its connection. Tokens are loaded, derived through HMAC, put into a header
 * and compared with what a request brings. Addresses of both families are brought to one 16-byte
 * form, IPv4 as ::ffff:a.b.c.d, so range checks and socket look-ups compare plain bytes. For the
 * local user, localPeerUid turns the two ends of a connection into SocketEnd values, asks the
 * kernel by netlink, falls back on the /proc tables, and lets connectionOwner judge the entry
 * found.
 */
#include "core/access.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/io.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace ostik {

// A given file decides alone: when it fails or is blank the result is an error, with no fall back
// to the environment. The environment's value is returned untrimmed, and an unset variable gives
// an empty string rather than an error, so callers must handle "no token" themselves.
Result<std::string> loadApiToken(const std::string& file, const char* env) {
  if (file.empty()) {
    const char* value = std::getenv(env);
    return std::string(value ? value : "");
  }
  Result<std::string> contents = readFile(file);
  if (!contents) return Error::wrap("reading the API token file", std::move(contents).error());
  const std::string_view token = text::trimSpace(*contents);
  if (token.empty()) return Error(fmt::format("the API token file {} is empty", file));
  return std::string(token);
}

Result<std::string> slotApiToken(std::string_view secret, std::string_view slot) {
  return hmacSha256Hex(secret, slot);
}

Result<std::string> identityProof(std::string_view slotToken, std::string_view nonce) {
  return hmacSha256Hex(slotToken, nonce);
}

// Both comparisons with a name demand a non-empty `repo`, so an empty `watched` or an empty entry
// in `accepted` cannot match a request that names no repository.
bool repoAccepted(std::string_view repo, std::string_view watched,
                  const std::vector<std::string>& accepted) {
  if (!repo.empty() && text::equalFoldAscii(repo, watched)) return true;
  return std::any_of(accepted.begin(), accepted.end(), [&](const std::string& one) {
    return one == "*" || (!repo.empty() && text::equalFoldAscii(one, repo));
  });
}

bool secretsEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer one is looked at, whatever the lengths.
  const std::size_t n = std::max(a.size(), b.size());
  // A difference in length has to count by itself, since missing bytes are read as 0 below: "a"
  // and "a" followed by a NUL byte would otherwise leave diff at 0.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR and the loop has no early exit; returning at the first
    // mismatch would make the time depend on its position.
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

HttpHeaders bearerHeader(const std::string& token) {
  if (token.empty()) return {};
  return {{"Authorization", "Bearer " + token}};
}

bool carriesToken(const ServerRequest& request, const std::string& token) {
  if (token.empty()) return true;
  const std::string header = request.header("Authorization");
  // Trimming comes before the length test, so a header of just "Bearer " shrinks to 6 characters,
  // fewer than the 7 of kScheme, and is refused.
  const std::string_view value = text::trimSpace(header);
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size() || !text::equalFoldAscii(value.substr(0, 7), kScheme)) {
    return false;
  }
  return secretsEqual(text::trimSpace(value.substr(kScheme.size())), token);
}

namespace {

// `text` as 16 bytes (IPv4 as ::ffff:a.b.c.d); false when it is no address.
bool parseAddress(std::string_view text, std::array<unsigned char, 16>& out, bool& v6) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], &v4, 4);
    v6 = false;
    return true;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    v6 = !IN6_IS_ADDR_V4MAPPED(&a6);
    return true;
  }
  return false;
}

// Compares the first `bits` bits, a byte at a time. With 108 bits (an IPv4 /12 after mapping) 13
// bytes are compared whole, then 4 bits are left and the mask 0xff << 4, cut to a byte, is 0xf0.
// Zero bits match everything.
bool samePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
                int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

Result<AddressRanges> AddressRanges::parse(const std::vector<std::string>& cidrs) {
  AddressRanges ranges;
  for (const std::string& cidr : cidrs) {
    const std::size_t slash = cidr.find('/');
    Range range;
    // Without a slash, `slash` is npos and substr takes the whole text; the prefix then stays at
    // the full width set below, a range of one address.
    bool ok = parseAddress(std::string_view(cidr).substr(0, slash), range.bytes, range.v6);
    const int width = range.v6 ? 128 : 32;
    range.prefix = width;
    if (ok && slash != std::string::npos) {
      const std::string_view bits = std::string_view(cidr).substr(slash + 1);
      const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), range.prefix);
      ok = !bits.empty() && ec == std::errc() && end == bits.data() + bits.size() &&
           range.prefix >= 0 && range.prefix <= width;
    }
    // One bad entry fails the whole list, so no partly filled set of ranges is returned.
    if (!ok) return Error(fmt::format("invalid CIDR {}", text::quote(cidr)));
    // IPv4 ranges are kept in their mapped form.
    if (!range.v6) range.prefix += 96;
    ranges.ranges_.push_back(range);
    ranges.texts_.push_back(cidr);
  }
  return ranges;
}

bool AddressRanges::contains(std::string_view address) const {
  std::array<unsigned char, 16> bytes{};
  bool v6 = false;
  if (!parseAddress(address, bytes, v6)) return false;
  for (const Range& range : ranges_) {
    // The family is compared as well as the bytes: ::/0 has no bits to check and would otherwise
    // take in IPv4 peers too.
    if (range.v6 == v6 && samePrefix(range.bytes, bytes, range.prefix)) return true;
  }
  return false;
}

namespace {

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the kernel
// prints each 32-bit word of the address as a number in host byte order.
bool parseTableEnd(std::string_view field, SocketEnd& end) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = field.substr(0, colon);
  const std::string_view port = field.substr(colon + 1);
  if (hex.size() != 8 && hex.size() != 32) return false;
  end.address.fill(0);
  // 8 digits make one word, written at offset 12 behind the ff ff marker; 32 digits make four
  // words that fill the address from its start.
  const std::size_t words = hex.size() / 8;
  unsigned char* out = end.address.data();
  if (words == 1) {
    end.address[10] = end.address[11] = 0xff;
    out += 12;
  }
  for (std::size_t w = 0; w < words; ++w) {
    uint32_t word = 0;
    const char* begin = hex.data() + w * 8;
    const auto [p, ec] = std::from_chars(begin, begin + 8, word, 16);
    if (ec != std::errc() || p != begin + 8) return false;
    // Copying the number's own memory undoes the kernel's printing. On a little-endian machine
    // 0100007F is stored as 7f 00 00 01, which is 127.0.0.1. The port needs no swap: 1F90 is
    // simply 8080.
    std::memcpy(out + w * 4, &word, 4);
  }
  unsigned value = 0;
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value, 16);
  if (ec != std::errc() || p != port.data() + port.size() || value > 0xffff) return false;
  end.port = static_cast<uint16_t>(value);
  return true;
}

// The whole of `text` as a number in `base`.
template <typename Number>
bool wholeNumber(std::string_view text, Number& out, int base) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return !text.empty() && ec == std::errc() && p == text.data() + text.size();
}

bool sameEnd(const SocketEnd& a, const SocketEnd& b) {
  return a.port == b.port && a.address == b.address;
}

// Gives the same form as parseTableEnd, so sameEnd can compare the two: address bytes stay in
// network order, the port goes to host order. A family other than IPv4 or IPv6 is refused.
bool socketEnd(const sockaddr_storage& storage, SocketEnd& end) {
  end.address.fill(0);
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    end.address[10] = end.address[11] = 0xff;
    std::memcpy(&end.address[12], &v4->sin_addr, 4);
    end.port = ntohs(v4->sin_port);
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::memcpy(end.address.data(), &v6->sin6_addr, 16);
    end.port = ntohs(v6->sin6_port);
    return true;
  }
  return false;
}

}  // namespace

// The state is tested first, so an entry that is neither established nor held reports the state.
Result<uid_t> connectionOwner(const SocketEntry& entry) {
  if (entry.state != kTcpEstablished) return Error("the client's socket is not established");
  if (entry.inode == 0) return Error("no process holds the client's socket");
  return entry.uid;
}

std::optional<SocketEntry> findSocketEntry(std::string_view table, const SocketEnd& self,
                                           const SocketEnd& peer) {
  bool header = true;
  while (!table.empty()) {
    const std::size_t nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    const std::vector<std::string> fields = text::fields(line);
    // Field 9, the inode, is the last one read, so ten fields are needed; shorter lines are
    // skipped.
    if (fields.size() < 10) continue;
    SocketEnd local;
    SocketEnd remote;
    if (!parseTableEnd(fields[1], local) || !parseTableEnd(fields[2], remote)) continue;
    // The table describes the socket from the client's side, so its local end is compared with
    // `peer` and its remote end with `self`.
    if (!sameEnd(local, peer) || !sameEnd(remote, self)) continue;
    SocketEntry entry;
    if (!wholeNumber(fields[3], entry.state, 16) || !wholeNumber(fields[7], entry.uid, 10) ||
        !wholeNumber(fields[9], entry.inode, 10)) {
      continue;
    }
    return entry;
  }
  return std::nullopt;
}

std::optional<SocketEntry> askSocketEntry(const SocketEnd& self, const SocketEnd& peer) {
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  // An IPv4 connection is asked about as IPv4; the kernel finds its socket by
  // the addresses, whichever family the socket has.
  constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Both ends must be mapped for the question to go out as IPv4.
  const bool v4 = std::equal(kMapped.begin(), kMapped.end(), self.address.begin()) &&
                  std::equal(kMapped.begin(), kMapped.end(), peer.address.begin());
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  // All states are asked for; connectionOwner does the judging.
  request.idiag_states = ~0U;
  // The socket looked for is the client's: its own end is `peer`.
  request.id.idiag_sport = htons(peer.port);
  request.id.idiag_dport = htons(self.port);
  // For IPv4 the 12 marker bytes are skipped and only the last 4 are copied, to the front of the
  // field; the rest stays zero from the initialisation.
  const std::size_t skipped = v4 ? kMapped.size() : 0;
  std::memcpy(request.id.idiag_src, peer.address.data() + skipped, peer.address.size() - skipped);
  std::memcpy(request.id.idiag_dst, self.address.data() + skipped, self.address.size() - skipped);
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  // The kernel answers while it takes the request: the answer is there.
  alignas(nlmsghdr) char answer[8192];
  // MSG_DONTWAIT keeps the call from blocking: with no answer queued, recv fails and the caller
  // goes on to the tables.
  const ssize_t n = ::recv(diag.get(), answer, sizeof answer, MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
  // The type and both lengths are checked before the payload is read, as an error reply carries a
  // different structure.
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len > static_cast<uint32_t>(n) ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;  // an error: no such socket, or no diagnostics here
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  return SocketEntry{found->idiag_uid, found->idiag_state, found->idiag_inode};
}

Result<uid_t> localPeerUid(int fd) {
  sockaddr_storage mine{};
  sockaddr_storage theirs{};
  socklen_t mineLength = sizeof mine;
  socklen_t theirsLength = sizeof theirs;
  SocketEnd self;
  SocketEnd peer;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0 ||
      !socketEnd(mine, self) || !socketEnd(theirs, peer)) {
    return Error("not a connected TCP socket");
  }
  // One question to the kernel, which looks the socket up by its addresses;
  // the tables, which list every socket of the machine, when it cannot answer.
  if (std::optional<SocketEntry> entry = askSocketEntry(self, peer)) return connectionOwner(*entry);
  // The client's socket may be of either family, whatever ours is.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    Result<std::string> table = readFile(path);
    // An unreadable table is passed over, so a machine without tcp6 can still be answered from
    // tcp.
    if (!table) continue;
    if (std::optional<SocketEntry> entry = findSocketEntry(*table, self, peer)) {
      return connectionOwner(*entry);
    }
  }
  return Error("the connection's owner was not found");
}

}  // namespace ostik
