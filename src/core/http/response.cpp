/*
 * Fills a ServerResponse: setting a header replaces earlier ones of its name, and the error and
 * JSON writers end the body with a newline.
 */
#include <algorithm>

#include "core/http_server.h"
#include "core/text.h"

namespace ostik {

void ServerResponse::setHeader(std::string name, std::string value) {
  // Case is ignored, so Content-Type replaces content-type; the erasing comes first because the
  // append moves name away.
  std::erase_if(headers,
                [&](const auto& header) { return text::equalFoldAscii(header.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

void writeError(ServerResponse& response, int status, std::string_view message) {
  response.status = status;
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}

void writeJson(ServerResponse& response, std::string json) {
  response.status = 200;
  response.setHeader("Content-Type", "application/json");
  json += '\n';
  response.body = std::move(json);
}

}  // namespace ostik
