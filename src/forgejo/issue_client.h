// The Forgejo issue calls behind `ostik issue view` (comments are posted
// through forgejo/commenter.h).
//
// Each call uses a fresh HTTP client without a time-out, treats a status
// below 300 as success and otherwise fails with "Forgejo returned HTTP %d: %s"
// (the answer trimmed); a success answer that is not the expected JSON gives
// "parsing response: <reason>".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace ostik::forgejo {

struct IssueUser {
  std::string login;

  static const json::Record<IssueUser>& jsonRecord();
};

struct IssueResponse {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  IssueUser user;
  Timestamp createdAt;
  std::string htmlUrl;

  static const json::Record<IssueResponse>& jsonRecord();
};

struct IssueComment {
  int64_t id = 0;
  std::string body;
  IssueUser user;
  Timestamp createdAt;

  static const json::Record<IssueComment>& jsonRecord();
};

// GET repos/<repo>/issues/<number>.
Result<IssueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token);

// GET repos/<repo>/issues/<number>/comments?limit=50: the first page only.
Result<std::vector<IssueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t number, const std::string& token);

}  // namespace ostik::forgejo
