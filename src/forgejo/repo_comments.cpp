/*
 * Reads comments and issue titles from Forgejo's API. Both calls build their address from
 * repoApiUrl, add the token's headers and let callPeerJson send the request and decode the reply
 * through the jsonRecord tables, whose strings are the JSON keys. The comment list is gathered
 * page after page into one vector, and a failure on any page ends it with that error.
 */
#include "forgejo/repo_comments.h"

#include <charconv>

#include <fmt/format.h>

#include "core/peer_call.h"
#include "core/text.h"
#include "forgejo/commenter.h"
#include "forgejo/credentials.h"

namespace ostik::forgejo {

const json::Record<RepoComment::User>& RepoComment::User::jsonRecord() {
  static const auto kRecord = json::Record<User>().field("login", &User::login);
  return kRecord;
}

const json::Record<RepoComment>& RepoComment::jsonRecord() {
  static const auto kRecord = json::Record<RepoComment>()
                                  .field("id", &RepoComment::id)
                                  .field("body", &RepoComment::body)
                                  .field("user", &RepoComment::user)
                                  .field("created_at", &RepoComment::createdAt)
                                  .field("updated_at", &RepoComment::updatedAt)
                                  .field("issue_url", &RepoComment::issueUrl)
                                  .field("pull_request_url", &RepoComment::pullRequestUrl);
  return kRecord;
}

namespace {

// Reads the digits at the end of `url`, provided a "/" stands right before them: ".../issues/57"
// gives 57, while ".../issues/v57", a bare "57" and an empty text give 0. A number too large for
// int64_t also gives 0, as from_chars then reports an error.
int64_t trailingNumber(std::string_view url) {
  std::size_t start = url.size();
  while (start > 0 && url[start - 1] >= '0' && url[start - 1] <= '9') --start;
  if (start == url.size() || start == 0 || url[start - 1] != '/') return 0;
  int64_t number = 0;
  const auto [ptr, ec] = std::from_chars(url.data() + start, url.data() + url.size(), number);
  return ec == std::errc() ? number : 0;
}

}  // namespace

int64_t RepoComment::issue() const {
  // Forgejo numbers issues and pull requests in one sequence, so the caller need not know which
  // URL matched.
  if (int64_t n = trailingNumber(issueUrl); n > 0) return n;
  return trailingNumber(pullRequestUrl);
}

Result<std::vector<RepoComment>> listRepoComments(const HttpClient& client,
                                                  const std::string& baseUrl,
                                                  const std::string& token, const std::string& repo,
                                                  const Timestamp& since, int maxPages) {
  Result<std::string> base = repoApiUrl(baseUrl, repo);
  if (!base) return std::move(base).error();
  // The time goes into a query string, where a bare "+" could be read as a blank.
  const std::string sinceText = text::percentEncode(since.format(), "-._~:");
  std::vector<RepoComment> all;
  for (int page = 1; page <= maxPages; ++page) {
    HttpRequest request;
    request.url = fmt::format("{}/issues/comments?since={}&limit={}&page={}", *base, sinceText,
                              kCommentPageSize, page);
    request.headers = apiHeaders(token);
    Result<std::vector<RepoComment>> comments =
        callPeerJson<std::vector<RepoComment>>(client, request, kForgejoPeer);
    if (!comments) return std::move(comments).error();
    // A full page does not tell whether more follow, so another is asked for: 120 comments take
    // three calls (50, 50, 20), and 100 also take three, the last one empty.
    const bool last = comments->size() < static_cast<std::size_t>(kCommentPageSize);
    for (RepoComment& c : *comments) all.push_back(std::move(c));
    if (last) return all;
  }
  // The comments gathered so far are dropped, so that a caller cannot take a cut-off list for a
  // complete one.
  return Error(
      fmt::format("more than {} comments since {}", maxPages * kCommentPageSize, since.format()));
}

namespace {

struct IssueTitle {
  std::string title;

  static const json::Record<IssueTitle>& jsonRecord() {
    static const auto kRecord = json::Record<IssueTitle>().field("title", &IssueTitle::title);
    return kRecord;
  }
};

}  // namespace

// The issues endpoint also serves pull requests, so one address does for both kinds.
Result<std::string> issueTitle(const HttpClient& client, const std::string& baseUrl,
                               const std::string& token, const std::string& repo, int64_t number) {
  Result<std::string> base = repoApiUrl(baseUrl, repo);
  if (!base) return std::move(base).error();
  HttpRequest request;
  request.url = fmt::format("{}/issues/{}", *base, number);
  request.headers = apiHeaders(token);
  Result<IssueTitle> issue = callPeerJson<IssueTitle>(client, request, kForgejoPeer);
  if (!issue) return std::move(issue).error();
  return std::move(issue->title);
}

}  // namespace ostik::forgejo
