#include "services/codesearch.h"

#include <chrono>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "core/io.h"
#include "core/http_client.h"
#include "core/text.h"

namespace ostik::services {

const json::Record<sourcebotRepo>& sourcebotRepo::jsonRecord() {
  static const auto record = json::Record<sourcebotRepo>()
                                 .field("repoId", &sourcebotRepo::RepoID)
                                 .field("repoName", &sourcebotRepo::RepoName)
                                 .field("repoDisplayName", &sourcebotRepo::RepoDisplayName)
                                 .field("codeHostType", &sourcebotRepo::CodeHostType)
                                 .field("webUrl", &sourcebotRepo::WebURL)
                                 .field("indexedAt", &sourcebotRepo::IndexedAt);
  return record;
}

const json::Record<sourcebotSearchRequest>& sourcebotSearchRequest::jsonRecord() {
  static const auto record =
      json::Record<sourcebotSearchRequest>()
          .field("query", &sourcebotSearchRequest::Query)
          .field("repos", &sourcebotSearchRequest::Repos, json::kOmitEmpty)
          .field("matches", &sourcebotSearchRequest::Matches, json::kOmitEmpty);
  return record;
}

const json::Record<sourcebotLine>& sourcebotLine::jsonRecord() {
  static const auto record =
      json::Record<sourcebotLine>().field("lineNumber", &sourcebotLine::LineNumber);
  return record;
}

const json::Record<sourcebotMatchRange>& sourcebotMatchRange::jsonRecord() {
  static const auto record =
      json::Record<sourcebotMatchRange>().field("start", &sourcebotMatchRange::Start);
  return record;
}

const json::Record<sourcebotChunk>& sourcebotChunk::jsonRecord() {
  static const auto record = json::Record<sourcebotChunk>()
                                 .field("content", &sourcebotChunk::Content)
                                 .field("contentStart", &sourcebotChunk::ContentStart)
                                 .field("matchRanges", &sourcebotChunk::MatchRanges);
  return record;
}

const json::Record<sourcebotFileName>& sourcebotFileName::jsonRecord() {
  static const auto record =
      json::Record<sourcebotFileName>().field("text", &sourcebotFileName::Text);
  return record;
}

const json::Record<sourcebotFile>& sourcebotFile::jsonRecord() {
  static const auto record = json::Record<sourcebotFile>()
                                 .field("fileName", &sourcebotFile::FileName)
                                 .field("repository", &sourcebotFile::Repository)
                                 .field("language", &sourcebotFile::Language)
                                 .field("webUrl", &sourcebotFile::WebURL)
                                 .field("chunks", &sourcebotFile::Chunks);
  return record;
}

const json::Record<sourcebotStats>& sourcebotStats::jsonRecord() {
  static const auto record = json::Record<sourcebotStats>()
                                 .field("totalMatchCount", &sourcebotStats::TotalMatchCount)
                                 .field("fileCount", &sourcebotStats::FileCount);
  return record;
}

const json::Record<sourcebotSearchResponse>& sourcebotSearchResponse::jsonRecord() {
  static const auto record = json::Record<sourcebotSearchResponse>()
                                 .field("files", &sourcebotSearchResponse::Files)
                                 .field("stats", &sourcebotSearchResponse::Stats);
  return record;
}

namespace {

constexpr std::chrono::seconds kSourcebotTimeout(15);

// Sends the request and decodes a successful answer into T.
template <typename T>
Result<T> call(HttpRequest request) {
  const HttpClient client(kSourcebotTimeout);
  request.keepPartialAnswer = true;  // the status decides; a cut answer is still quoted
  Result<HttpResponse> response = client.send(request);
  if (!response) return std::move(response).error();
  if (response->status >= 300) {
    return Error(fmt::format("Sourcebot returned HTTP {}: {}", response->status,
                             text::trimSpace(response->body)));
  }
  Result<T> decoded = json::decode<T>(response->body);
  if (!decoded) return Error::wrap("parsing response", std::move(decoded).error());
  return decoded;
}

}  // namespace

Result<std::string> resolveSourcebotToken() {
  const char* env = std::getenv("SOURCEBOT_TOKEN");
  if (env != nullptr && *env != '\0') return std::string(env);

  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    if (Result<std::string> contents = readFile(std::string(home) + "/.config/ostik/sourcebot-token")) {
      std::string_view token = text::trimSpace(*contents);
      if (!token.empty()) return std::string(token);
    }
  }
  return Error(
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/ostik/sourcebot-token");
}

Result<std::vector<sourcebotRepo>> sourcebotListRepos(const std::string& host,
                                                      const std::string& token) {
  HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("https://{}/api/repos", host);
  request.headers = {{"Authorization", "Bearer " + token}};
  return call<std::vector<sourcebotRepo>>(request);
}

Result<sourcebotSearchResponse> sourcebotSearch(const std::string& host, const std::string& token,
                                                const std::string& query,
                                                const std::vector<std::string>& repos,
                                                int64_t matches) {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("https://{}/api/search", host);
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = json::encode(sourcebotSearchRequest{query, repos, matches});
  return call<sourcebotSearchResponse>(request);
}

void printRepos(const std::vector<sourcebotRepo>& repos, std::ostream& out) {
  if (repos.empty()) {
    out << "No repositories indexed.\n";
    return;
  }
  for (const sourcebotRepo& repo : repos) {
    out << text::padRight(repo.RepoName, 50) << "  " << repo.WebURL << '\n';
  }
}

void printSearchReport(const sourcebotSearchResponse& response, std::ostream& out) {
  if (response.Files.empty()) {
    out << "No results.\n";
    return;
  }
  out << fmt::format("# {} match(es) across {} file(s)\n\n", response.Stats.TotalMatchCount,
                     response.Stats.FileCount);
  for (const sourcebotFile& file : response.Files) {
    out << fmt::format("## {}  [{}]\n", file.FileName.Text, file.Repository);
    if (!file.WebURL.empty()) out << fmt::format("   {}\n", file.WebURL);
    for (const sourcebotChunk& chunk : file.Chunks) {
      // The first match is what the reader is looking for; the chunk may
      // start a few lines of context earlier.
      int64_t line = chunk.MatchRanges.empty() ? chunk.ContentStart.LineNumber
                                               : chunk.MatchRanges.front().Start.LineNumber;
      std::string_view content = chunk.Content;
      while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
      out << "   L" << line << ": " << content << '\n';
    }
    out << '\n';
  }
}

}  // namespace ostik::services
