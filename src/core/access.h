// Who may call a service: the pieces the dispatcher and the wakeup listener
// share to tell their own callers from anyone else on the network.
//
// - The API secret (--api-token-file PATH, else OSTIK_API_TOKEN) and the
//   slots' own tokens derived from it: ostik's own calls carry one as
//   "Authorization: Bearer <token>"; they are compared in constant time and
//   never written anywhere.
// - Address ranges (--relay-from CIDR): which peers may POST events.
// - The local owner of a connection: the user of the process at the other end
//   of a TCP connection made on this machine, read from the kernel's socket
//   tables.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "core/http_server.h"

namespace ostik {

// The environment variable that holds the API secret when no file is given:
// the dispatcher's, and that of the operator's commands (`dispatcher
// broadcast`, `dispatcher status`, `agent token`).
inline constexpr const char* kApiTokenEnv = "OSTIK_API_TOKEN";
inline constexpr const char* kApiTokenFileHelp =
    "File holding the API secret that ostik's own calls carry (or set OSTIK_API_TOKEN)";

// The environment variable that holds a slot's own token, on the slot's side
// (`agent wakeup`, `agent done`, `agent opened-pr`), when no file is given.
inline constexpr const char* kSlotApiTokenEnv = "OSTIK_SLOT_API_TOKEN";
inline constexpr const char* kSlotTokenFileHelp =
    "File holding this slot's API token, as `ostik agent token` prints it (or set "
    "OSTIK_SLOT_API_TOKEN)";

// The token from `file` (white space around it trimmed) when a file is
// given, else from the environment variable `env`; empty when neither has
// one. A file that cannot be read, or holds only white space, is an error.
Result<std::string> loadApiToken(const std::string& file, const char* env = kApiTokenEnv);

// A slot's own API token: HMAC-SHA256 of the slot's name under the API
// secret, as 64 hex digits. A slot that holds it can speak for itself only:
// it opens no other slot's listener and frees no other slot, and it does not
// give away the secret.
Result<std::string> slotApiToken(std::string_view secret, std::string_view slot);

// The proof a slot's listener gives of holding its token: HMAC-SHA256 of the
// dispatcher's nonce under the token, as 64 hex digits.
Result<std::string> identityProof(std::string_view slotToken, std::string_view nonce);

// Marks a dispatch that the dispatcher sends again after a restart, not
// knowing whether the slot took it before: a listener that already took
// the very same message answers 200 and does not take it twice.
inline constexpr std::string_view kResentHeader = "X-Ostik-Resent";

// Whether `repo` is `watched` or one of `accepted` ("*" matches any), letter
// case aside as Forgejo does. An empty repository is only matched by "*".
bool repoAccepted(std::string_view repo, std::string_view watched,
                  const std::vector<std::string>& accepted);

// Equal contents, compared in time that does not depend on where they differ.
bool secretsEqual(std::string_view a, std::string_view b);

// {"Authorization", "Bearer <token>"}, or nothing for an empty token.
HttpHeaders bearerHeader(const std::string& token);

// Whether the request carries "Authorization: Bearer <token>" (the scheme's
// letter case is free). Always true for an empty token: no token is set.
bool carriesToken(const ServerRequest& request, const std::string& token);

// IPv4 and IPv6 address ranges in CIDR notation ("192.0.2.0/24",
// "2001:db8::/32"; a bare address is a range of one). An IPv4 peer that
// reaches an IPv6 socket (::ffff:a.b.c.d) matches the IPv4 ranges.
class AddressRanges {
 public:
  // "invalid CIDR %q" for a value that is not one.
  static Result<AddressRanges> parse(const std::vector<std::string>& cidrs);

  bool empty() const { return ranges_.empty(); }
  // Whether `address` (as ServerRequest::remoteAddress gives it) is in one of
  // the ranges. An address that does not parse is in none.
  bool contains(std::string_view address) const;
  // The ranges as given.
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  struct Range {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Range> ranges_;
  std::vector<std::string> texts_;
};

// The user id that owns the other end of the connected TCP socket `fd`,
// found by the connection's addresses and ports: asked of the kernel's socket
// diagnostics (one look-up, quick enough for an event loop), else searched
// for in /proc/net/tcp and /proc/net/tcp6. Only a socket that is established
// and held by a process names its owner (connectionOwner). An error when the
// other end is not a socket of this machine (in this network namespace),
// names no owner, or neither way works.
Result<uid_t> localPeerUid(int fd);

// The client's socket as the kernel describes it.
struct SocketEnd {
  std::array<unsigned char, 16> address{};  // IPv4 as ::ffff:a.b.c.d
  uint16_t port = 0;
};
struct SocketEntry {
  uid_t uid = 0;
  int state = 0;       // the kernel's TCP state number; 1 is established
  uint64_t inode = 0;  // 0: no process holds the socket
};
inline constexpr int kTcpEstablished = 1;

// Whom a socket entry names as its owner. The kernel reports uid 0 for a
// socket that no process holds any more (one closed while in TIME_WAIT or
// FIN_WAIT2, for instance): such an entry, and any connection that is not
// established, names nobody: "the client's socket is not established" or
// "no process holds the client's socket".
Result<uid_t> connectionOwner(const SocketEntry& entry);

// The same search in the given socket tables' texts, for tests: the entry
// whose local end is `peer` and whose remote end is `self`.
std::optional<SocketEntry> findSocketEntry(std::string_view table, const SocketEnd& self,
                                           const SocketEnd& peer);
// The kernel's socket diagnostics' answer for the socket whose local end is
// `peer` and whose remote end is `self`; none when it has none to give.
std::optional<SocketEntry> askSocketEntry(const SocketEnd& self, const SocketEnd& peer);

}  // namespace ostik
