// The Forgejo issue calls behind `ostik comment` and `ostik issue view`.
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

struct issueUser {
  std::string Login;

  static const json::Record<issueUser>& jsonRecord();
};

struct issueResponse {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  issueUser User;
  Timestamp CreatedAt;
  std::string HTMLURL;

  static const json::Record<issueResponse>& jsonRecord();
};

struct issueComment {
  int64_t ID = 0;
  std::string Body;
  issueUser User;
  Timestamp CreatedAt;

  static const json::Record<issueComment>& jsonRecord();
};

// POST repos/<repo>/issues/<number>/comments with {"body": body}; the new
// comment's ID.
Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t number,
                            const std::string& body, const std::string& token);

// GET repos/<repo>/issues/<number>.
Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token);

// GET repos/<repo>/issues/<number>/comments?limit=50: the first page only.
Result<std::vector<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t number, const std::string& token);

}  // namespace ostik::forgejo
