#include "core/crypto.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/system_error.h"

namespace ostik {
namespace {

// Debian 12's libcrypto, which libcurl loads as well.
constexpr const char* kLibcrypto = "libcrypto.so.3";

struct Api {
  decltype(&::HMAC) hmac = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  std::string error;  // why loading failed; empty when both are set
};

const Api& api() {
  static Api loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    // Opened by its soname through the system's library search, never a
    // relative path, and never closed.
    void* library = ::dlopen(kLibcrypto, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = ::dlerror();
      loaded.error = fmt::format("cannot load {}: {}", kLibcrypto, reason ? reason : "unknown");
      return;
    }
    loaded.hmac = reinterpret_cast<decltype(&::HMAC)>(::dlsym(library, "HMAC"));
    loaded.sha256 = reinterpret_cast<decltype(&::EVP_sha256)>(::dlsym(library, "EVP_sha256"));
    if (loaded.hmac == nullptr || loaded.sha256 == nullptr) {
      loaded.error = fmt::format("cannot load {}: HMAC or EVP_sha256 missing", kLibcrypto);
    }
  });
  return loaded;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

Result<std::string> hmacSha256Hex(std::string_view key, std::string_view message) {
  const Api& crypto = api();
  if (!crypto.error.empty()) return Error(crypto.error);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A key or message may be empty: a null data pointer with length 0 is valid.
  if (crypto.hmac(crypto.sha256(), key.data(), static_cast<int>(key.size()),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
                  &length) == nullptr) {
    return Error("HMAC-SHA256 failed");
  }
  return hex(digest, length);
}

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(buffer.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("getrandom: {}", errnoText(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return hex(buffer.data(), buffer.size());
}

}  // namespace ostik
