// Client of the organisation's Sourcebot code-search server: the indexed
// repositories, one search, and the plain-text report of a search.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace ostik::services {

struct sourcebotRepo {
  int64_t RepoID = 0;
  std::string RepoName;
  std::string RepoDisplayName;
  std::string CodeHostType;
  std::string WebURL;
  std::string IndexedAt;
  static const json::Record<sourcebotRepo>& jsonRecord();
};

struct sourcebotSearchRequest {
  std::string Query;
  std::vector<std::string> Repos;  // left out when empty
  int64_t Matches = 0;             // left out when 0
  static const json::Record<sourcebotSearchRequest>& jsonRecord();
};

struct sourcebotLine {
  int64_t LineNumber = 0;
  static const json::Record<sourcebotLine>& jsonRecord();
};

struct sourcebotMatchRange {
  sourcebotLine Start;
  static const json::Record<sourcebotMatchRange>& jsonRecord();
};

struct sourcebotChunk {
  std::string Content;
  sourcebotLine ContentStart;
  std::vector<sourcebotMatchRange> MatchRanges;
  static const json::Record<sourcebotChunk>& jsonRecord();
};

struct sourcebotFileName {
  std::string Text;
  static const json::Record<sourcebotFileName>& jsonRecord();
};

struct sourcebotFile {
  sourcebotFileName FileName;
  std::string Repository;
  std::string Language;
  std::string WebURL;
  std::vector<sourcebotChunk> Chunks;
  static const json::Record<sourcebotFile>& jsonRecord();
};

struct sourcebotStats {
  int64_t TotalMatchCount = 0;
  int64_t FileCount = 0;
  static const json::Record<sourcebotStats>& jsonRecord();
};

struct sourcebotSearchResponse {
  std::vector<sourcebotFile> Files;
  sourcebotStats Stats;
  static const json::Record<sourcebotSearchResponse>& jsonRecord();
};

// SOURCEBOT_TOKEN when not empty, else the trimmed contents of
// $HOME/.config/ostik/sourcebot-token when something is left; otherwise
// "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/ostik/sourcebot-token".
Result<std::string> resolveSourcebotToken();

// GET https://<host>/api/repos. Both calls have a 15-second limit and fail
// with the HTTP layer's error, "Sourcebot returned HTTP <status>: <trimmed
// body>" or "parsing response: <cause>".
Result<std::vector<sourcebotRepo>> sourcebotListRepos(const std::string& host,
                                                      const std::string& token);

// POST https://<host>/api/search with the query, the repositories in the
// given order and the per-file chunk limit.
Result<sourcebotSearchResponse> sourcebotSearch(const std::string& host, const std::string& token,
                                                const std::string& query,
                                                const std::vector<std::string>& repos,
                                                int64_t matches);

// The `codesearch repos` listing: one "<name padded to 50>  <web URL>" line
// per repository, or "No repositories indexed.".
void printRepos(const std::vector<sourcebotRepo>& repos, std::ostream& out);

// The `codesearch search` report: a "# N match(es) across M file(s)" header,
// then per file a "## path  [repo]" heading, its web URL and one "L<n>: "
// line per chunk; or "No results." when no file matched.
void printSearchReport(const sourcebotSearchResponse& response, std::ostream& out);

}  // namespace ostik::services
