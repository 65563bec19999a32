// The comments of every issue and pull request of a repository, as Forgejo
// lists them (GET /repos/{owner}/{repo}/issues/comments): those updated
// since a time, oldest first, read page by page. The dispatcher's catch-up
// reads what was said while nobody listened from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/time.h"

namespace ostik::forgejo {

// Forgejo's largest page (MAX_RESPONSE_ITEMS by default); a shorter page is
// the last.
inline constexpr int kCommentPageSize = 50;

// A comment as Forgejo's lists show it: the repository's here, an issue's
// in event_lookups.h.
struct RepoComment {
  struct User {  // also what GET /user answers
    std::string login;
    static const json::Record<User>& jsonRecord();
  };
  int64_t id = 0;
  std::string body;
  User user;
  Timestamp createdAt;
  Timestamp updatedAt;
  std::string issueUrl;        // ends with the issue's number
  std::string pullRequestUrl;  // set instead on pull requests (on some releases)

  // The issue or pull request number the URLs end with; 0 when neither does.
  int64_t issue() const;

  static const json::Record<RepoComment>& jsonRecord();
};

// One call per page; the list ends at the first page shorter than
// kCommentPageSize. More than `maxPages` pages is an error ("more than N
// comments since T"), so a flood cannot hold the caller for ever. Failures
// are the client's or "Forgejo returned HTTP %d: %s".
Result<std::vector<RepoComment>> listRepoComments(const HttpClient& client,
                                                  const std::string& baseUrl,
                                                  const std::string& token, const std::string& repo,
                                                  const Timestamp& since, int maxPages);

// The title of issue or pull request `number` (GET /repos/{repo}/issues/{n}).
Result<std::string> issueTitle(const HttpClient& client, const std::string& baseUrl,
                               const std::string& token, const std::string& repo, int64_t number);

}  // namespace ostik::forgejo
