/*
 * Reports a failed property and aborts, and cuts or wraps fuzz input into the word lists and
 * in-memory requests that the targets pass on.
 */
#include "support.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/io.h"
#include "core/text.h"

namespace ostik::fuzz {

namespace {

// Taken before main, so before libFuzzer may close the target's stderr.
const int kReportFd = ::dup(STDERR_FILENO);

}  // namespace

// If duplicating stderr failed, the current one is used; a failed write is ignored, so the abort
// still follows.
void fail(const char* file, int line, const char* what, std::string_view detail) {
  const std::string message =
      fmt::format("{}:{}: property failed: {}\n  {}\n", file, line, what, text::quote(detail));
  (void)writeAll(kReportFd >= 0 ? kReportFd : STDERR_FILENO, message);
  std::abort();
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the end closes the final part: "a,,b" cut at ','
  // gives "a", "" and "b", and empty text gives one empty part.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

testing::MemoryRequest jsonRequest(std::string method, std::string target, std::string body) {
  testing::MemoryRequest request(std::move(method), std::move(target));
  // The length must be read before the body is moved into the request below.
  request.headerList = {{"Content-Length", std::to_string(body.size())},
                        {"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

}  // namespace ostik::fuzz
