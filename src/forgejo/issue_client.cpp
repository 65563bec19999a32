/*
 * Fetches an issue or its comments from Forgejo and decodes the JSON into the structs of the
 * header. getIssue and getIssueComments only build the address; the shared call() template adds
 * the headers, sends the request and has the answer decoded through the type's jsonRecord(). The
 * functions share no state, so neither depends on the other having run.
 */
#include "forgejo/issue_client.h"

#include <fmt/format.h>

#include "core/peer_call.h"
#include "forgejo/credentials.h"

namespace ostik::forgejo {
namespace {

// Expects `path` without a leading slash, since the root already ends in one.
std::string apiUrl(const std::string& host, const std::string& path) {
  return "https://" + host + "/api/v1/" + path;
}

// The issue calls have no time-out of their own.
template <typename T>
Result<T> call(HttpRequest request, const std::string& token) {
  // The request was taken by value, so these headers are added to this call's own copy.
  request.headers.emplace_back("Authorization", "token " + token);
  request.headers.emplace_back("Accept", "application/json");
  if (request.method == "POST") request.headers.emplace_back("Content-Type", "application/json");
  // The temporary client lives until the full expression ends, which covers the whole exchange.
  return callPeerJson<T>(HttpClient(), request, kForgejoPeer);
}

}  // namespace

// Also used for the nested "user" object of an issue and of a comment, so a change here affects
// both.
const json::Record<IssueUser>& IssueUser::jsonRecord() {
  static const auto kR = json::Record<IssueUser>().field("login", &IssueUser::login);
  return kR;
}

const json::Record<IssueResponse>& IssueResponse::jsonRecord() {
  static const auto kR = json::Record<IssueResponse>()
                             .field("number", &IssueResponse::number)
                             .field("title", &IssueResponse::title)
                             .field("state", &IssueResponse::state)
                             .field("body", &IssueResponse::body)
                             .field("user", &IssueResponse::user)
                             .field("created_at", &IssueResponse::createdAt)
                             .field("html_url", &IssueResponse::htmlUrl);
  return kR;
}

const json::Record<IssueComment>& IssueComment::jsonRecord() {
  static const auto kR = json::Record<IssueComment>()
                             .field("id", &IssueComment::id)
                             .field("body", &IssueComment::body)
                             .field("user", &IssueComment::user)
                             .field("created_at", &IssueComment::createdAt);
  return kR;
}

Result<IssueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token) {
  HttpRequest request;
  request.url = apiUrl(host, fmt::format("repos/{}/issues/{}", repo, number));
  return call<IssueResponse>(std::move(request), token);
}

// Asks for a single page, so a longer discussion is cut at 50 comments without any sign in the
// result.
Result<std::vector<IssueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t number, const std::string& token) {
  HttpRequest request;
  request.url = apiUrl(host, fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number));
  return call<std::vector<IssueComment>>(std::move(request), token);
}

}  // namespace ostik::forgejo
