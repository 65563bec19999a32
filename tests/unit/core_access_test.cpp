/*
 * Checks two sides of access control: what a request carries, and which user owns the client end
 * of a local connection. The first tests feed strings to the comparisons of secrets, bearer
 * headers, address ranges and repository names. The next ones pass socket tables written as text
 * through findSocketEntry(), which picks the client's line, and connectionOwner(), which turns
 * that entry into a uid or an error. The last ones open real loopback connections inside this
 * process, so the expected owner is the process's own effective uid.
 */
#include "core/access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core/unique_fd.h"
#include "support/memory_request.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostik {
namespace {

using testing::MemoryRequest;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Access, SecretsEqualOnlyForTheSameBytes) {
  EXPECT_TRUE(secretsEqual("s3cret", "s3cret"));
  EXPECT_TRUE(secretsEqual("", ""));
  EXPECT_FALSE(secretsEqual("s3cret", "s3cres"));
  EXPECT_FALSE(secretsEqual("s3cret", "s3cret2"));
  EXPECT_FALSE(secretsEqual("s3cret", ""));
  // The explicit length keeps the NUL and the "b" in the view; a comparison that stopped at the
  // NUL would see just "a" and call the two equal.
  EXPECT_FALSE(secretsEqual(std::string_view("a\0b", 3), "a"));
}

TEST(Access, CarriesTokenReadsTheBearerHeader) {
  struct Case {
    const char* header;
    bool carries;
  };
  // The scheme's letter case and extra blanks are ignored, but the token must match whole: "tok2"
  // begins with "tok" and is refused.
  for (const Case& c :
       {Case{"Bearer tok", true}, Case{"bearer tok", true}, Case{"  BEARER   tok  ", true},
        Case{"Bearer tok2", false}, Case{"Bearer", false}, Case{"token tok", false},
        Case{"tok", false}, Case{"", false}}) {
    MemoryRequest request("POST", "/slot/free");
    // An empty string in the table stands for a request without the header, not for a header with
    // an empty value.
    if (*c.header != '\0') request.headerList = {{"Authorization", c.header}};
    EXPECT_EQ(carriesToken(request, "tok"), c.carries) << c.header;
    // An empty expected token turns the check off, so each of these headers passes, the wrong and
    // the absent ones included.
    EXPECT_TRUE(carriesToken(request, "")) << "no token set: " << c.header;
  }
  EXPECT_EQ(bearerHeader("tok"), (HttpHeaders{{"Authorization", "Bearer tok"}}));
  // The sending side mirrors this: with no token set there is no header to send.
  EXPECT_TRUE(bearerHeader("").empty());
}

TEST(Access, ApiTokenComesFromTheFileElseTheEnvironment) {
  TempDir dir;
  dir.write("token", "  abc123\n");
  dir.write("blank", " \n");
  // Set while the file cases run, which shows that a named file takes precedence over the
  // variable.
  ScopedEnv env(kApiTokenEnv, "from-env");
  EXPECT_EQ(*loadApiToken((dir / "token").string()), "abc123");
  EXPECT_EQ(*loadApiToken(""), "from-env");
  // A named file that is blank or cannot be read is an error. It does not fall back to the
  // variable, although that holds a usable value here.
  EXPECT_FALSE(loadApiToken((dir / "blank").string()).ok());
  Result<std::string> missing = loadApiToken((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("reading the API token file"), std::string::npos);
  ScopedEnv unset(kApiTokenEnv, std::nullopt);
  // With neither source the result is an empty token and not an error, the same value that makes
  // carriesToken() accept everything.
  EXPECT_EQ(*loadApiToken(""), "");
}

TEST(Access, AddressRangesMatchByPrefix) {
  // The /0 range goes into a set of its own, because next to it every IPv4 address would match and
  // the narrower ranges could not be tested.
  Result<AddressRanges> ranges =
      AddressRanges::parse({"198.18.0.0/24", "127.0.0.1", "2001:db8::/32", "10.0.0.0/0"});
  ASSERT_TRUE(ranges.ok()) << ranges.error().message();
  struct Case {
    const char* address;
    bool in;
  };
  AddressRanges narrow = *AddressRanges::parse({"198.18.0.0/24", "127.0.0.1", "2001:db8::/32"});
  for (const Case& c :
       {Case{"198.18.0.10", true}, Case{"198.18.1.10", false}, Case{"127.0.0.1", true},
        Case{"127.0.0.2", false}, Case{"::ffff:198.18.0.7", true}, Case{"2001:db8:1::5", true},
        Case{"2001:db9::5", false}, Case{"not an address", false}}) {
    EXPECT_EQ(narrow.contains(c.address), c.in) << c.address;
  }
  EXPECT_TRUE(ranges->contains("203.0.113.5")) << "/0 holds every IPv4 address";
  EXPECT_FALSE(ranges->contains("2001:db9::5")) << "but no IPv6 one";
  // A prefix may not exceed the width of its family, 32 or 128 bits, and must be a number; host
  // names are not accepted.
  for (const char* bad :
       {"198.18.0.0/33", "198.18.0.0/", "example.org/8", "::1/129", "1.2.3.4/x"}) {
    EXPECT_FALSE(AddressRanges::parse({bad}).ok()) << bad;
  }
}

// An empty name is refused like any stranger's, except under "*", which accepts whatever it is
// given.
TEST(Access, RepoAcceptedIgnoresLetterCaseAndHonoursTheWildcard) {
  EXPECT_TRUE(repoAccepted("Quillfen/Ostik", "quillfen/ostik", {}));
  EXPECT_FALSE(repoAccepted("victim-org/secret-repo", "quillfen/ostik", {}));
  EXPECT_FALSE(repoAccepted("", "quillfen/ostik", {}));
  EXPECT_TRUE(repoAccepted("quillfen/docs", "quillfen/ostik", {"quillfen/docs"}));
  EXPECT_TRUE(repoAccepted("anyone/else", "quillfen/ostik", {"*"}));
  EXPECT_TRUE(repoAccepted("", "quillfen/ostik", {"*"}));
}

TEST(Access, FindSocketEntryMatchesBothEndsOfTheConnection) {
  // 127.0.0.1:8080 is the server, 127.0.0.1:40000 the client (uid 1000);
  // the server's own entry (uid 0) and an unrelated client must not match.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0 0 1\n"
      "   1: 0100007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  2000 0 2\n"
      "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 0 3\n";
  SocketEnd server;
  SocketEnd client;
  // IPv4 addresses are held in their IPv6-mapped form: ten zero bytes, two of 0xff, then the four
  // address bytes. One 16-byte field thus serves both families.
  server.address = client.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  server.port = 8080;
  client.port = 40000;
  const std::optional<SocketEntry> entry = findSocketEntry(table, server, client);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->uid, 1000u);
  EXPECT_EQ(entry->state, kTcpEstablished);
  EXPECT_EQ(entry->inode, 3u);
  client.port = 40002;
  EXPECT_FALSE(findSocketEntry(table, server, client).has_value());
}

// A client that sends its request and closes at once leaves a socket that no
// process holds: the kernel lists it with uid 0, which must not read as root.
TEST(Access, OnlyAnEstablishedSocketHeldByAProcessNamesItsOwner) {
  struct Case {
    const char* line;  // the client's entry, 127.0.0.1:40000 -> 127.0.0.1:8080
    // Empty when the entry must not be attributed to anyone.
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      // Established and held: root and another user are who they are.
      {"0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 0 0 4711", 0},
      {"0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 1000 0 4712",
       1000},
      // Closed by its process: TIME_WAIT, and FIN_WAIT2 without an inode.
      {"0: 0100007F:9C40 0100007F:1F90 06 00000000:00000000 03:00001770 00000000 0 0 0", {}},
      {"0: 0100007F:9C40 0100007F:1F90 05 00000000:00000000 00:00000000 00000000 0 0 0", {}},
      // Half closed by a live process, or closing: not a client waiting for an answer.
      {"0: 0100007F:9C40 0100007F:1F90 05 00000000:00000000 00:00000000 00000000 1000 0 4713", {}},
      {"0: 0100007F:9C40 0100007F:1F90 08 00000000:00000000 00:00000000 00000000 0 0 4714", {}},
      // Established, yet no process holds it: uid 0 names nobody.
      {"0: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 0 0 0", {}},
  };
  SocketEnd server;
  SocketEnd client;
  server.address = client.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  server.port = 8080;
  client.port = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The look-up expects a heading above the entries, as in the kernel's table, so one is put in
    // front of the single line.
    const std::optional<SocketEntry> entry =
        findSocketEntry(std::string("header\n") + c.line + "\n", server, client);
    // The look-up finds closed and ownerless entries as well; turning them down is left to
    // connectionOwner(), which wants the established state and a non-zero inode.
    ASSERT_TRUE(entry.has_value());
    const Result<uid_t> owner = connectionOwner(*entry);
    EXPECT_EQ(owner.ok(), c.owner.has_value());
    if (owner && c.owner) {
      EXPECT_EQ(*owner, *c.owner);
    }
  }
}

// The port stays 0 in the zeroed address, so the kernel picks a free one at bind, and
// getsockname() reads it back before the client connects. One thread is enough, since the kernel
// completes the connection to a listening socket before accept() is called.
TEST(Access, LocalPeerUidFindsOurOwnClient) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);

  Result<uid_t> owner = localPeerUid(accepted.get());
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(*owner, ::geteuid());
  // A descriptor that is not open gives an error, not a uid.
  EXPECT_FALSE(localPeerUid(-1).ok());
}

// A client that sent its request and closed at once is not waiting for an
// answer, and the kernel no longer knows its owner.
TEST(Access, AClientThatClosedIsNoOwner) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  // Shows that the owner can be found while the client is open, so the failure below comes from
  // the close alone.
  ASSERT_TRUE(localPeerUid(accepted.get()).ok());
  // Closes the client's only descriptor while the server's end stays open.
  client.reset();
  EXPECT_FALSE(localPeerUid(accepted.get()).ok());
}

// The end of a socket as the look-ups take it.
SocketEnd endOf(const sockaddr_storage& storage) {
  SocketEnd end;
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    // Only bytes 10 to 15 are written for IPv4, so the ten before them must already be zero in a
    // new SocketEnd.
    end.address[10] = end.address[11] = 0xff;
    std::memcpy(&end.address[12], &v4->sin_addr, 4);
    end.port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::memcpy(end.address.data(), &v6->sin6_addr, 16);
    end.port = ntohs(v6->sin6_port);
  }
  return end;
}

// A socket address for `text` (IPv4 or IPv6) and `port`.
sockaddr_storage addressOf(const char* text, uint16_t port) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
  }
  return storage;
}

// Both families on each side, IPv4 connections to and from IPv6 sockets
// included: the kernel's diagnostics name the client's owner, and the
// tables the same one.
TEST(Access, TheKernelNamesTheOwnerOfEitherFamily) {
  struct Case {
    const char* listenAt;
    const char* connectTo;
    int clientFamily;
  };
  // In the last two rows the families differ. The listener at "::" also takes IPv4 clients, and an
  // IPv6 socket reaches the IPv4 listener through a mapped address.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", AF_INET},
      {"::1", "::1", AF_INET6},
      {"::", "127.0.0.1", AF_INET},  // the server's socket sees ::ffff:127.0.0.1
      {"127.0.0.1", "::ffff:127.0.0.1", AF_INET6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listenAt) + " <- " + c.connectTo);
    sockaddr_storage at = addressOf(c.listenAt, 0);
    UniqueFd listener(::socket(at.ss_family, SOCK_STREAM, 0));
    // A failed bind is recorded and the loop moves on, so the remaining pairs are still tried; an
    // ASSERT would end the whole test.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ADD_FAILURE() << "cannot listen at " << c.listenAt;
      continue;
    }
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    sockaddr_storage to = addressOf(c.connectTo, endOf(at).port);
    UniqueFd client(::socket(c.clientFamily, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);

    sockaddr_storage mine{};
    sockaddr_storage theirs{};
    length = sizeof mine;
    ASSERT_EQ(::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&mine), &length), 0);
    // getsockname() and getpeername() overwrite the length with the size they used, so it has to
    // be set again before each call.
    length = sizeof theirs;
    ASSERT_EQ(::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&theirs), &length), 0);
    const SocketEnd self = endOf(mine);
    SocketEnd peer = endOf(theirs);
    // The ends are given as the server sees them, its own first and then the peer, yet the entry
    // returned is the client's.
    const std::optional<SocketEntry> entry = askSocketEntry(self, peer);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->uid, ::geteuid());
    EXPECT_EQ(entry->state, kTcpEstablished);
    EXPECT_NE(entry->inode, 0u);
    Result<uid_t> owner = localPeerUid(accepted.get());
    ASSERT_TRUE(owner.ok()) << owner.error().message();
    EXPECT_EQ(*owner, ::geteuid());
    // No socket has these ends: no answer.
    peer.port = static_cast<uint16_t>(peer.port == 1 ? 2 : 1);
    // The peer's port was changed to 1, or to 2 if it already was 1, so it is sure to differ from
    // the real one.
    EXPECT_FALSE(askSocketEntry(self, peer).has_value());
  }
}

}  // namespace
}  // namespace ostik
