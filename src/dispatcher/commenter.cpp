/*
 * Turns an owner/name repository and an issue number into a Forgejo comments URL and posts a
 * Markdown body there as JSON. The repository is checked and escaped before a request exists, so a
 * refused one sends nothing. A refusal, a transport failure and an HTTP status of 300 or more all
 * come back as an error for the caller.
 */
#include "dispatcher/commenter.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace ostik::dispatcher {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes everything but the unreserved characters, so "/", "?",
// "#" and "%" can never leave the segment.
std::string escapeSegment(std::string_view segment) {
  std::string out;
  for (char ch : segment) {
    // The cast keeps bytes from 0x80 up positive where char is signed, so each gives two hex
    // digits: "é" in UTF-8 becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Dots are unreserved, so escapeSegment would leave ".." as it is and a URL parser could then
// climb out of the path. Such segments have to be refused here.
bool isPlainSegment(std::string_view s) { return !s.empty() && s != "." && s != ".."; }

}  // namespace

Result<std::string> commentsUrl(const std::string& baseUrl, const std::string& repo,
                                int64_t number) {
  const std::size_t slash = repo.find('/');
  // The second find refuses "a/b/c"; the segment checks refuse "/name", "owner/" and "../name".
  if (slash == std::string::npos || repo.find('/', slash + 1) != std::string::npos ||
      !isPlainSegment(std::string_view(repo).substr(0, slash)) ||
      !isPlainSegment(std::string_view(repo).substr(slash + 1))) {
    return Error(fmt::format("invalid repository {}: want owner/name", text::quote(repo)));
  }
  return fmt::format("{}/api/v1/repos/{}/{}/issues/{}/comments", baseUrl,
                     escapeSegment(std::string_view(repo).substr(0, slash)),
                     escapeSegment(std::string_view(repo).substr(slash + 1)), number);
}

Status HttpCommenter::postComment(const std::string& repo, int64_t number,
                                  const std::string& body) {
  Result<std::string> url = commentsUrl(baseUrl, repo, number);
  if (!url) return std::move(url).error();

  json::Writer w;
  w.beginObject();
  w.key("body");
  w.string(body);
  w.endObject();

  HttpRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + token}};
  request.body = w.take();

  Result<HttpResponse> response = client->send(request);
  if (!response) return std::move(response).error();
  if (response->status < 300) return {};
  return Error(fmt::format("Forgejo returned HTTP {}: {}", response->status,
                           text::trimSpace(response->body)));
}

}  // namespace ostik::dispatcher
