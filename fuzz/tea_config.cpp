// The tea client's configuration as `resolveToken` reads it from
// $HOME/.config/tea/config.yml: the input's first line is the host asked
// for, the rest is the file. A token is only ever taken from a login whose
// URL names that host, so a token found means the file mentions the host.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "forgejo/credentials.h"
#include "support.h"

using namespace ostik;

namespace {

std::string makeHome() {
  char pattern[] = "/tmp/ostik-fuzz-tea-XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) std::abort();
  std::filesystem::create_directories(std::string(dir) + "/.config/tea");
  ::setenv("HOME", dir, 1);
  ::unsetenv("FORGEJO_TOKEN");
  return std::string(dir) + "/.config/tea/config.yml";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::string kConfig = makeHome();
  const std::string_view input = fuzz::asText(data, size);
  const std::size_t newline = input.find('\n');
  const std::string host(input.substr(0, newline));
  const std::string_view file =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  {
    std::ofstream out(kConfig, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }

  const std::string token = forgejo::tokenFromTeaConfig(host);
  Result<std::string> resolved = forgejo::resolveToken(host);
  FUZZ_CHECK(resolved.ok() == !token.empty(), input);
  if (resolved) FUZZ_CHECK(*resolved == token, input);
  if (!token.empty()) FUZZ_CHECK(!host.empty(), input);
  return 0;
}
