#include "services/codesearch.h"

#include <chrono>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "core/io.h"
#include "core/peer_call.h"
#include "core/text.h"

namespace ostik::services {

const json::Record<SourcebotRepo>& SourcebotRepo::jsonRecord() {
  static const auto kRecord = json::Record<SourcebotRepo>()
                                  .field("repoId", &SourcebotRepo::repoId)
                                  .field("repoName", &SourcebotRepo::repoName)
                                  .field("repoDisplayName", &SourcebotRepo::repoDisplayName)
                                  .field("codeHostType", &SourcebotRepo::codeHostType)
                                  .field("webUrl", &SourcebotRepo::webUrl)
                                  .field("indexedAt", &SourcebotRepo::indexedAt);
  return kRecord;
}

const json::Record<SourcebotSearchRequest>& SourcebotSearchRequest::jsonRecord() {
  static const auto kRecord =
      json::Record<SourcebotSearchRequest>()
          .field("query", &SourcebotSearchRequest::query)
          .field("repos", &SourcebotSearchRequest::repos, json::kOmitEmpty)
          .field("matches", &SourcebotSearchRequest::matches, json::kOmitEmpty);
  return kRecord;
}

const json::Record<SourcebotLine>& SourcebotLine::jsonRecord() {
  static const auto kRecord =
      json::Record<SourcebotLine>().field("lineNumber", &SourcebotLine::lineNumber);
  return kRecord;
}

const json::Record<SourcebotMatchRange>& SourcebotMatchRange::jsonRecord() {
  static const auto kRecord =
      json::Record<SourcebotMatchRange>().field("start", &SourcebotMatchRange::start);
  return kRecord;
}

const json::Record<SourcebotChunk>& SourcebotChunk::jsonRecord() {
  static const auto kRecord = json::Record<SourcebotChunk>()
                                  .field("content", &SourcebotChunk::content)
                                  .field("contentStart", &SourcebotChunk::contentStart)
                                  .field("matchRanges", &SourcebotChunk::matchRanges);
  return kRecord;
}

const json::Record<SourcebotFileName>& SourcebotFileName::jsonRecord() {
  static const auto kRecord =
      json::Record<SourcebotFileName>().field("text", &SourcebotFileName::text);
  return kRecord;
}

const json::Record<SourcebotFile>& SourcebotFile::jsonRecord() {
  static const auto kRecord = json::Record<SourcebotFile>()
                                  .field("fileName", &SourcebotFile::fileName)
                                  .field("repository", &SourcebotFile::repository)
                                  .field("language", &SourcebotFile::language)
                                  .field("webUrl", &SourcebotFile::webUrl)
                                  .field("chunks", &SourcebotFile::chunks);
  return kRecord;
}

const json::Record<SourcebotStats>& SourcebotStats::jsonRecord() {
  static const auto kRecord = json::Record<SourcebotStats>()
                                  .field("totalMatchCount", &SourcebotStats::totalMatchCount)
                                  .field("fileCount", &SourcebotStats::fileCount);
  return kRecord;
}

const json::Record<SourcebotSearchResponse>& SourcebotSearchResponse::jsonRecord() {
  static const auto kRecord = json::Record<SourcebotSearchResponse>()
                                  .field("files", &SourcebotSearchResponse::files)
                                  .field("stats", &SourcebotSearchResponse::stats);
  return kRecord;
}

namespace {

constexpr std::chrono::seconds kSourcebotTimeout(15);

// Sends the request and decodes a successful answer into T.
template <typename T>
Result<T> call(HttpRequest request) {
  const HttpClient client(kSourcebotTimeout);
  request.keepPartialAnswer = true;  // the status decides; a cut answer is still quoted
  return callPeerJson<T>(client, request, Peer{.name = "Sourcebot"});
}

}  // namespace

Result<std::string> resolveSourcebotToken() {
  const char* env = std::getenv("SOURCEBOT_TOKEN");
  if (env != nullptr && *env != '\0') return std::string(env);

  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    if (Result<std::string> contents =
            readFile(std::string(home) + "/.config/ostik/sourcebot-token")) {
      std::string_view token = text::trimSpace(*contents);
      if (!token.empty()) return std::string(token);
    }
  }
  return Error(
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/ostik/sourcebot-token");
}

Result<std::vector<SourcebotRepo>> sourcebotListRepos(const std::string& host,
                                                      const std::string& token) {
  HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("https://{}/api/repos", host);
  request.headers = {{"Authorization", "Bearer " + token}};
  return call<std::vector<SourcebotRepo>>(request);
}

Result<SourcebotSearchResponse> sourcebotSearch(const std::string& host, const std::string& token,
                                                const std::string& query,
                                                const std::vector<std::string>& repos,
                                                int64_t matches) {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("https://{}/api/search", host);
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = json::encode(SourcebotSearchRequest{query, repos, matches});
  return call<SourcebotSearchResponse>(request);
}

void printRepos(const std::vector<SourcebotRepo>& repos, std::ostream& out) {
  if (repos.empty()) {
    out << "No repositories indexed.\n";
    return;
  }
  for (const SourcebotRepo& repo : repos) {
    out << text::padRight(repo.repoName, 50) << "  " << repo.webUrl << '\n';
  }
}

void printSearchReport(const SourcebotSearchResponse& response, std::ostream& out) {
  if (response.files.empty()) {
    out << "No results.\n";
    return;
  }
  out << fmt::format("# {} match(es) across {} file(s)\n\n", response.stats.totalMatchCount,
                     response.stats.fileCount);
  for (const SourcebotFile& file : response.files) {
    out << fmt::format("## {}  [{}]\n", file.fileName.text, file.repository);
    if (!file.webUrl.empty()) out << fmt::format("   {}\n", file.webUrl);
    for (const SourcebotChunk& chunk : file.chunks) {
      // The first match is what the reader is looking for; the chunk may
      // start a few lines of context earlier.
      int64_t line = chunk.matchRanges.empty() ? chunk.contentStart.lineNumber
                                               : chunk.matchRanges.front().start.lineNumber;
      std::string_view content = chunk.content;
      while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
      out << "   L" << line << ": " << content << '\n';
    }
    out << '\n';
  }
}

}  // namespace ostik::services
