// How the dispatcher announces its decisions: a comment on a Forgejo issue
// or pull request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/http_client.h"

namespace ostik::dispatcher {

class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;

  // Posts `body` (Markdown) on issue or pull request `number` of `repo`
  // (owner/name). Callers only log a failure; nothing is retried.
  virtual Status postComment(const std::string& repo, int64_t number, const std::string& body) = 0;
};

// Comments through the Forgejo REST API:
// POST {baseUrl}/api/v1/repos/{owner}/{name}/issues/{number}/comments with
// {"body": ...} and "Authorization: token {Token}" (sent even when empty).
//
// The repository arrives from outside (relay events), so it must be exactly
// one owner and one name, each non-empty and neither "." nor "..", and each
// is escaped as one path segment: an event can never point the token-bearing
// request at another API path.
class HttpCommenter : public ForgejoCommenter {
 public:
  HttpCommenter(std::string baseUrl, std::string token, std::shared_ptr<HttpClient> client)
      : baseUrl(std::move(baseUrl)), token(std::move(token)), client(std::move(client)) {}

  Status postComment(const std::string& repo, int64_t number, const std::string& body) override;

  std::string baseUrl;
  std::string token;
  std::shared_ptr<HttpClient> client;
};

// The comments URL for `repo` and `number`, or the refusal of a repository
// that is not a plain owner/name pair.
Result<std::string> commentsUrl(const std::string& baseUrl, const std::string& repo,
                                int64_t number);

}  // namespace ostik::dispatcher
