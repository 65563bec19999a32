/*
 * Turns a repository, an issue number and a text into an authenticated POST to Forgejo. URLs are
 * built in layers: repoApiUrl checks and escapes the repository, and commentsUrl adds the issue
 * path. HttpCommenter::request builds the whole message from that, and both postComment and post
 * send it, differing just in what they read from the answer. A refused repository stops the chain
 * before any request is sent.
 */
#include "forgejo/commenter.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/peer_call.h"
#include "core/text.h"
#include "forgejo/credentials.h"

namespace ostik::forgejo {
namespace {

// The one part of Forgejo's answer that is read back. The record is a function-local static, so it
// is built on first use and then shared.
struct CreatedComment {
  int64_t id = 0;

  static const json::Record<CreatedComment>& jsonRecord() {
    static const auto kR = json::Record<CreatedComment>().field("id", &CreatedComment::id);
    return kR;
  }
};

// Dots are unreserved characters, so escaping would leave "." and ".." as they are, and URL
// handling could resolve them to another path. They have to be refused instead.
bool isPlainSegment(std::string_view s) { return !s.empty() && s != "." && s != ".."; }

// Everything but the unreserved characters is escaped, so "/", "?", "#" and
// "%" can never leave the segment.
std::string escapeSegment(std::string_view segment) {
  return text::percentEncode(segment, text::kUnreservedMarks);
}

}  // namespace

Result<std::string> repoApiUrl(const std::string& baseUrl, const std::string& repo) {
  const std::size_t slash = repo.find('/');
  // The missing-slash test must come first, because the later ones compute slash + 1. "a/b/c"
  // fails on its second slash, "/name" on its empty owner, and "owner/" on its empty name.
  if (slash == std::string::npos || repo.find('/', slash + 1) != std::string::npos ||
      !isPlainSegment(std::string_view(repo).substr(0, slash)) ||
      !isPlainSegment(std::string_view(repo).substr(slash + 1))) {
    return Error(fmt::format("invalid repository {}: want owner/name", text::quote(repo)));
  }
  // The pair is escaped piece by piece, since escaping it whole would also encode the slash
  // between them: "my org/x" becomes "my%20org/x".
  return fmt::format("{}/api/v1/repos/{}/{}", baseUrl,
                     escapeSegment(std::string_view(repo).substr(0, slash)),
                     escapeSegment(std::string_view(repo).substr(slash + 1)));
}

Result<std::string> commentsUrl(const std::string& baseUrl, const std::string& repo,
                                int64_t number) {
  Result<std::string> base = repoApiUrl(baseUrl, repo);
  if (!base) return base;
  return fmt::format("{}/issues/{}/comments", *base, number);
}

std::string escapePathSegment(std::string_view segment) { return escapeSegment(segment); }

// `client` must not be null: both sending methods dereference it without a check.
HttpCommenter::HttpCommenter(std::string baseUrl, std::string token,
                             std::shared_ptr<const HttpClient> client)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), client_(std::move(client)) {}

// Does no network work; it can fail just because of the repository.
Result<HttpRequest> HttpCommenter::request(const std::string& repo, int64_t number,
                                           const std::string& body) const {
  Result<std::string> url = commentsUrl(baseUrl_, repo, number);
  if (!url) return std::move(url).error();

  json::Writer payload;
  payload.beginObject();
  payload.key("body");
  payload.string(body);
  payload.endObject();

  HttpRequest request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "token " + token_},
                     {"Accept", "application/json"}};
  request.body = payload.take();
  return request;
}

// The content of a successful answer is ignored, so an answer without a usable ID still counts as
// posted here, while post reports an error for it.
Status HttpCommenter::postComment(const std::string& repo, int64_t number,
                                  const std::string& body) {
  Result<HttpRequest> comment = request(repo, number, body);
  if (!comment) return std::move(comment).error();
  Result<HttpResponse> response = callPeer(*client_, *comment, kForgejoPeer);
  if (!response) return std::move(response).error();
  return {};
}

Result<int64_t> HttpCommenter::post(const std::string& repo, int64_t number,
                                    const std::string& body) const {
  Result<HttpRequest> comment = request(repo, number, body);
  if (!comment) return std::move(comment).error();
  // A parsing error arises after Forgejo has answered with success, so the comment may already
  // exist, and sending again could post it twice.
  Result<CreatedComment> created = callPeerJson<CreatedComment>(*client_, *comment, kForgejoPeer);
  if (!created) return std::move(created).error();
  return created->id;
}

// Returns a separate object with the same base URL and the same shared client; this commenter
// keeps its own token.
std::shared_ptr<ForgejoCommenter> HttpCommenter::withToken(const std::string& token) const {
  return std::make_shared<HttpCommenter>(baseUrl_, token, client_);
}

// `host` is a bare host name, as the scheme is put in front here. The commenter and its client
// live for this one call.
Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t number,
                            const std::string& body, const std::string& token) {
  return HttpCommenter("https://" + host, token, std::make_shared<HttpClient>())
      .post(repo, number, body);
}

}  // namespace ostik::forgejo
