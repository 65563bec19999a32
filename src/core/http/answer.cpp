#include "core/http/answer.h"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "core/http/common.h"
#include "core/log.h"
#include "core/text.h"

namespace ostik::http_detail {

// The Date header's text, formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t formatted = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    formatted = now;
  }
  return {text, length};
}

// Empties a buffer kept between requests; its memory goes if it grew large.
void clearKept(std::string& buffer) {
  if (buffer.capacity() > kKeptBuffer) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

// The status the answer is sent with: a handler's nonsense becomes 500.
int answerStatus(const ServerResponse& response) {
  return response.status < 100 || response.status > 999 ? 500 : response.status;
}

// Whether an answer with this status has a body at all.
bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Whether the answer carries its body: never to HEAD.
bool answerHasBody(const std::string& method, int status) {
  return method != "HEAD" && statusHasBody(status);
}

// The status line and headers of an answer. Framing is the server's
// business, whatever the handler set: Content-Length (also for HEAD) and
// Connection are the server's own, Transfer-Encoding is never sent. Date and
// Content-Type are added unless the handler set them.
std::string answerHead(const ServerResponse& response, unsigned version, bool keepAlive) {
  const int status = answerStatus(response);
  std::string head;
  head.reserve(256);
  fmt::format_to(std::back_inserter(head), "HTTP/{}.{} {} ", version / 10, version % 10, status);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") {
    fmt::format_to(std::back_inserter(head), "status code {}", status);
  } else {
    head += reason;
  }
  head += "\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  bool hasContentType = false, hasDate = false;
  for (const auto& [name, value] : response.headers) {
    if (text::equalFoldAscii(name, "Content-Length") ||
        text::equalFoldAscii(name, "Transfer-Encoding") ||
        text::equalFoldAscii(name, "Connection")) {
      continue;
    }
    hasContentType = hasContentType || text::equalFoldAscii(name, "Content-Type");
    hasDate = hasDate || text::equalFoldAscii(name, "Date");
    field(name, value);
  }
  if (!hasDate) field("Date", httpDate());
  if (statusHasBody(status)) {
    if (!hasContentType && !response.body.empty()) {
      field("Content-Type", "text/plain; charset=utf-8");
    }
    field("Content-Length", fmt::format_int(response.body.size()).str());
  }
  if (version >= 11 && !keepAlive) field("Connection", "close");
  if (version < 11 && keepAlive) field("Connection", "keep-alive");
  head += "\r\n";
  return head;
}

// A handler that threw: logged, and answered 500 in place of whatever it
// began; the connection closes after the answer.
void answerFailure(const ServerRequest& request, const std::string& peer, const std::exception& e,
                   ServerResponse& response) {
  logLine(fmt::format("http: handler for {} {} from {} failed: {}", request.method(),
                      request.path(), peer, e.what()));
  response = ServerResponse{};
  writeError(response, 500, "Internal Server Error");
}

}  // namespace ostik::http_detail
