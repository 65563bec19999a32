// Client of the organisation's Sourcebot code-search server: the indexed
// repositories, one search, and the plain-text report of a search.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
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

// Sourcebot has no list of repositories in a search request (it drops
// unknown members and would search everything): repositories are chosen by
// repo: filters inside the query. "matches" is required and caps the number
// of matches of the whole search.
struct SourcebotSearchRequest {
  std::string query;
  int64_t matches = 0;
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
  // False when the server stopped collecting at the match cap. Servers
  // older than v4.8 do not say; their answers keep it true.
  bool isSearchExhaustive = true;
  static const json::Record<SourcebotSearchResponse>& jsonRecord();
};

// The query sent for `query` restricted to `repos`: unchanged without
// repositories; otherwise "(<query>) repo:^<name>$", several names joined as
// "(repo:^a$ or repo:^b$)". Each name is matched exactly: the filter is an
// unanchored regular expression, so it is anchored and every character that
// the regular expression or the query syntax would read specially is escaped.
std::string sourcebotQuery(const std::string& query, const std::vector<std::string>& repos);

// `name` as a regular expression that matches exactly that text: letters,
// digits, "-", "_", "/", ":" and non-ASCII bytes stay, "." becomes "\.",
// every other byte "\xHH" (no quote, blank or bracket is left for the query
// parser to read).
std::string repoNamePattern(std::string_view name);

// SOURCEBOT_TOKEN when not empty, else the trimmed contents of
// $HOME/.config/ostik/sourcebot-token when something is left; otherwise
// "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to
// ~/.config/ostik/sourcebot-token".
Result<std::string> resolveSourcebotToken();

// Every call sends the key in X-Sourcebot-Api-Key (the one header every
// server version reads) and X-Org-Domain "~" (which servers before v4.7.2
// require), has a 15-second limit and fails with the HTTP layer's error,
// "Sourcebot returned HTTP <status>: <trimmed body>" or "parsing response:
// <cause>".

// GET https://<host>/api/repos?page=N&perPage=100, page after page while the
// server's Link header names a next page (at most kMaxRepoPages pages).
inline constexpr int kRepoPageSize = 100;
inline constexpr int kMaxRepoPages = 1000;
Result<std::vector<SourcebotRepo>> sourcebotListRepos(const std::string& host,
                                                      const std::string& token);

// POST https://<host>/api/search with sourcebotQuery(query, repos) and
// `matches`, the cap on the matches of the whole search.
Result<SourcebotSearchResponse> sourcebotSearch(const std::string& host, const std::string& token,
                                                const std::string& query,
                                                const std::vector<std::string>& repos,
                                                int64_t matches);

// The `codesearch repos` listing: one "<name padded to 50>  <web URL>" line
// per repository, or "No repositories indexed.".
void printRepos(const std::vector<SourcebotRepo>& repos, std::ostream& out);

// The `codesearch search` report: a "# N match(es) across M file(s)" header,
// then per file a "## path  [repo]" heading, its web URL and one "L<n>: "
// line per chunk; or "No results." when no file matched. A search that
// stopped at `matches` ends with a line that says so.
void printSearchReport(const SourcebotSearchResponse& response, int64_t matches, std::ostream& out);

}  // namespace ostik::services
