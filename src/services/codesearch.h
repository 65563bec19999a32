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

struct SourcebotRepo {
  int64_t repoId = 0;
  std::string repoName;
  std::string repoDisplayName;
  std::string codeHostType;
  std::string webUrl;
  std::string indexedAt;
  static const json::Record<SourcebotRepo>& jsonRecord();
};

struct SourcebotSearchRequest {
  std::string query;
  std::vector<std::string> repos;  // left out when empty
  int64_t matches = 0;             // left out when 0
  static const json::Record<SourcebotSearchRequest>& jsonRecord();
};

struct SourcebotLine {
  int64_t lineNumber = 0;
  static const json::Record<SourcebotLine>& jsonRecord();
};

struct SourcebotMatchRange {
  SourcebotLine start;
  static const json::Record<SourcebotMatchRange>& jsonRecord();
};

struct SourcebotChunk {
  std::string content;
  SourcebotLine contentStart;
  std::vector<SourcebotMatchRange> matchRanges;
  static const json::Record<SourcebotChunk>& jsonRecord();
};

struct SourcebotFileName {
  std::string text;
  static const json::Record<SourcebotFileName>& jsonRecord();
};

struct SourcebotFile {
  SourcebotFileName fileName;
  std::string repository;
  std::string language;
  std::string webUrl;
  std::vector<SourcebotChunk> chunks;
  static const json::Record<SourcebotFile>& jsonRecord();
};

struct SourcebotStats {
  int64_t totalMatchCount = 0;
  int64_t fileCount = 0;
  static const json::Record<SourcebotStats>& jsonRecord();
};

struct SourcebotSearchResponse {
  std::vector<SourcebotFile> files;
  SourcebotStats stats;
  static const json::Record<SourcebotSearchResponse>& jsonRecord();
};

// SOURCEBOT_TOKEN when not empty, else the trimmed contents of
// $HOME/.config/ostik/sourcebot-token when something is left; otherwise
// "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to
// ~/.config/ostik/sourcebot-token".
Result<std::string> resolveSourcebotToken();

// GET https://<host>/api/repos. Both calls have a 15-second limit and fail
// with the HTTP layer's error, "Sourcebot returned HTTP <status>: <trimmed
// body>" or "parsing response: <cause>".
Result<std::vector<SourcebotRepo>> sourcebotListRepos(const std::string& host,
                                                      const std::string& token);

// POST https://<host>/api/search with the query, the repositories in the
// given order and the per-file chunk limit.
Result<SourcebotSearchResponse> sourcebotSearch(const std::string& host, const std::string& token,
                                                const std::string& query,
                                                const std::vector<std::string>& repos,
                                                int64_t matches);

// The `codesearch repos` listing: one "<name padded to 50>  <web URL>" line
// per repository, or "No repositories indexed.".
void printRepos(const std::vector<SourcebotRepo>& repos, std::ostream& out);

// The `codesearch search` report: a "# N match(es) across M file(s)" header,
// then per file a "## path  [repo]" heading, its web URL and one "L<n>: "
// line per chunk; or "No results." when no file matched.
void printSearchReport(const SourcebotSearchResponse& response, std::ostream& out);

}  // namespace ostik::services
