#include "agent/slot_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/system_error.h"

namespace ostik::agent {

namespace {

constexpr std::string_view kSlotPrefix = "ostik-slot-";
constexpr int64_t kPortOffset = 19998;

// Lexical clean-up of a slash-separated path: no empty or "." elements, ".."
// folded into its parent where there is one; "" becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// The last element, ignoring trailing slashes ("/" for the root, "." for "").
std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Everything before the last element, cleaned ("." when there is none).
std::string parentPath(std::string_view path) {
  auto slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

// N of "ostik-slot-N...": optional sign, at least one digit, anything after
// the digits ignored; nullopt when absent or beyond 64 bits.
std::optional<int64_t> slotNumber(std::string_view element) {
  if (element.substr(0, kSlotPrefix.size()) != kSlotPrefix) return std::nullopt;
  std::string_view s = element.substr(kSlotPrefix.size());
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t value = 0;
  size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
    uint64_t d = static_cast<uint64_t>(s[digits] - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (digits == 0) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// The working directory as the shell sees it: $PWD when it names the same
// directory, so a worktree reached through a symbolic link keeps its slot
// name; otherwise the kernel's answer.
Result<std::string> workingDirectory() {
  const char* pwd = std::getenv("PWD");
  struct stat logical {
  }, actual{};
  if (pwd && pwd[0] == '/' && ::stat(pwd, &logical) == 0 && ::stat(".", &actual) == 0 &&
      logical.st_dev == actual.st_dev && logical.st_ino == actual.st_ino)
    return std::string(pwd);

  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return Error("getwd: " + errnoText(errno));
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

}  // namespace

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string candidate(path);
  while (true) {
    std::string_view element = lastElement(candidate);
    if (auto n = slotNumber(element); n && *n > 0) {
      // Far beyond any real port; wraps like the 64-bit addition it is
      // instead of overflowing, and the listener then fails to bind.
      auto port = static_cast<int64_t>(static_cast<uint64_t>(*n) + kPortOffset);
      return SlotInfo{std::string(element), port};
    }
    std::string parent = parentPath(candidate);
    if (parent == candidate)
      return Error(fmt::format("not inside a ostik-slot-N worktree (current path: {})", path));
    candidate = std::move(parent);
  }
}

Result<SlotInfo> currentSlotInfo() {
  auto cwd = workingDirectory();
  if (!cwd) return Error::wrap("getting working directory", std::move(cwd).error());
  return slotInfoFromPath(*cwd);
}

}  // namespace ostik::agent
