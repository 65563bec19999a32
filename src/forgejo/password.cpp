#include "forgejo/password.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/system_error.h"

namespace ostik::forgejo {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The largest multiple of the alphabet's size that fits in a byte: bytes at
// or above it are thrown away, so that every character is equally likely.
constexpr unsigned kAcceptBelow = 256 / kAlphabet.size() * kAlphabet.size();  // 248

Status fillRandom(unsigned char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(buffer + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("getrandom: {}", errnoText(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> randomPassword(std::size_t length) {
  std::string password;
  password.reserve(length);
  unsigned char buffer[64];
  while (password.size() < length) {
    if (Status st = fillRandom(buffer, sizeof buffer); !st) {
      explicit_bzero(buffer, sizeof buffer);
      wipe(password);
      return std::move(st).error();
    }
    for (unsigned char b : buffer) {
      if (password.size() == length) break;
      if (b < kAcceptBelow) password += kAlphabet[b % kAlphabet.size()];
    }
  }
  explicit_bzero(buffer, sizeof buffer);
  return password;
}

void wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace ostik::forgejo
