// A fresh directory for one test, removed with everything in it when the
// TempDir goes out of scope.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace ostik::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ostik-test-") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // `relative` under the directory (not created).
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

  // Creates the directory `relative` (and its parents) and returns its path.
  std::filesystem::path mkdir(std::string_view relative) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p);
    return p;
  }

  // Writes `content` to the file `relative`, creating parent directories.
  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream file(p, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file) throw std::runtime_error("writing " + p.string());
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace ostik::testing
