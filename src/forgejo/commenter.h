// The one Forgejo comment client: `ostik comment` posts through it, and the
// dispatcher announces its decisions on issues and pull requests with it.
//
// POST {baseUrl}/api/v1/repos/{owner}/{name}/issues/{number}/comments with
// {"body": ...}, "Authorization: token {token}" (sent even when empty),
// "Accept" and "Content-Type" "application/json". A status below 300 is
// success; otherwise "Forgejo returned HTTP %d: %s" (the answer trimmed).
//
// The repository may arrive from outside (relay events), so it must be
// exactly one owner and one name, each non-empty and neither "." nor "..",
// and each is escaped as one path segment: a repository can never point the
// token-bearing request at another API path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/http_client.h"

namespace ostik::forgejo {

class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;

  // Posts `body` (Markdown) on issue or pull request `number` of `repo`
  // (owner/name). Callers only log a failure; nothing is retried.
  virtual Status postComment(const std::string& repo, int64_t number, const std::string& body) = 0;

  // A commenter that posts the same way but signs with `token` (a slot's own
  // account).
  virtual std::shared_ptr<ForgejoCommenter> withToken(const std::string& token) const = 0;
};

// Comments through the Forgejo REST API; `client` sets the time-out and may
// be shared by every commenter made from this one.
class HttpCommenter : public ForgejoCommenter {
 public:
  HttpCommenter(std::string baseUrl, std::string token, std::shared_ptr<const HttpClient> client);

  Status postComment(const std::string& repo, int64_t number, const std::string& body) override;
  std::shared_ptr<ForgejoCommenter> withToken(const std::string& token) const override;

  // Posts as postComment does and hands back the new comment's ID; an answer
  // without one is "parsing response: <reason>".
  Result<int64_t> post(const std::string& repo, int64_t number, const std::string& body) const;

 private:
  // The POST of one comment, or the refusal of its repository.
  Result<HttpRequest> request(const std::string& repo, int64_t number,
                              const std::string& body) const;

  std::string baseUrl_;
  std::string token_;
  std::shared_ptr<const HttpClient> client_;
};

// The comments URL for `repo` and `number`, or "invalid repository %q: want
// owner/name" for a repository that is not a plain owner/name pair.
Result<std::string> commentsUrl(const std::string& baseUrl, const std::string& repo,
                                int64_t number);

// "{baseUrl}/api/v1/repos/{owner}/{name}" with both escaped as path
// segments, or the refusal commentsUrl gives.
Result<std::string> repoApiUrl(const std::string& baseUrl, const std::string& repo);
// `segment` escaped so that it stays one path segment.
std::string escapePathSegment(std::string_view segment);

// `ostik comment`: posts on https://<host> with no time-out; the new
// comment's ID.
Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t number,
                            const std::string& body, const std::string& token);

}  // namespace ostik::forgejo
