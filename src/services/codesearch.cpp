/*
 * Talks to a Sourcebot server over HTTPS and prints its answers as plain text. A caller gets the
 * key from resolveSourcebotToken and passes it to the listing or the search, which both build
 * their requests with newRequest. The jsonRecord tables map the structs to the server's JSON in
 * both directions. The structs that come back go to printRepos or printSearchReport, which do no
 * network work. Nothing is kept between calls except the constant tables.
 */
#include "services/codesearch.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <ostream>

#include <fmt/format.h>

#include "core/io.h"
#include "core/peer_call.h"
#include "core/text.h"

namespace ostik::services {

// Like the other tables below, this one is built on the first call and then shared; C++ makes that
// initialisation safe between threads. The quoted strings are the names on the wire, so a C++
// member can be renamed freely but its string cannot.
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
  static const auto kRecord = json::Record<SourcebotSearchRequest>()
                                  .field("query", &SourcebotSearchRequest::query)
                                  .field("matches", &SourcebotSearchRequest::matches);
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

// Both positions matter to the report: the first match range gives the line number shown, and
// contentStart stands in when there are no ranges.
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
  static const auto kRecord =
      json::Record<SourcebotSearchResponse>()
          .field("files", &SourcebotSearchResponse::files)
          .field("stats", &SourcebotSearchResponse::stats)
          .field("isSearchExhaustive", &SourcebotSearchResponse::isSearchExhaustive);
  return kRecord;
}

namespace {

constexpr std::chrono::seconds kSourcebotTimeout(15);

constexpr const char* kKeyHeader = "X-Sourcebot-Api-Key";

// Holds what the listing and the search have in common. The key's header is named twice, as a
// header and in credentialHeaders, and the shared constant keeps the two in step.
HttpRequest newRequest(const std::string& method, std::string url, const std::string& token) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers = {{kKeyHeader, token}, {"X-Org-Domain", "~"}};
  request.credentialHeaders = {kKeyHeader};
  request.keepPartialAnswer = true;  // the status decides; a cut answer is still quoted
  return request;
}

// Sends the request and decodes a successful answer into T.
template <typename T>
Result<T> call(const HttpRequest& request) {
  const HttpClient client(kSourcebotTimeout);
  return callPeerJson<T>(client, request, Peer{.name = "Sourcebot"});
}

// Whether an RFC 8288 Link header names a rel="next" target.
bool hasNextLink(std::string_view link) {
  // Takes the header one comma-separated piece at a time; the last piece leaves `rest` empty,
  // which ends the loop. A comma inside a target URL also splits, but the rel parameter follows
  // the URL and is still found in a later piece.
  for (std::string_view rest = link; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t rel = part.find("rel=");
    if (rel == std::string_view::npos) continue;
    std::string_view value = part.substr(rel + 4);
    if (value.starts_with('"')) value.remove_prefix(1);
    // The character after "next" must end the word, so rel="nextpage" does not count. For
    // rel="next" the opening quote is already gone, leaving next" with the closing quote at index
    // 4.
    if (value.starts_with("next") &&
        (value.size() == 4 || value[4] == '"' || value[4] == ';' || value[4] == ' '))
      return true;
  }
  return false;
}

}  // namespace

Result<std::string> resolveSourcebotToken() {
  const char* env = std::getenv("SOURCEBOT_TOKEN");
  // A variable that is set but empty counts as unset, and the file is tried next.
  if (env != nullptr && *env != '\0') return std::string(env);

  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    // A file that cannot be read is treated like a blank one: both fall through to the error
    // below, which names the two places to put a token.
    if (Result<std::string> contents =
            readFile(std::string(home) + "/.config/ostik/sourcebot-token")) {
      // Trimming drops the newline that usually ends a text file and has no place in a header
      // value. The view points into `contents`, so the token is returned as a copy.
      std::string_view token = text::trimSpace(*contents);
      if (!token.empty()) return std::string(token);
    }
  }
  return Error(
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/ostik/sourcebot-token");
}

std::string repoNamePattern(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // A plain char may be negative for non-ASCII bytes, which std::isalnum does not accept and
    // which would defeat the 0x80 comparison.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || c == '-' || c == '_' || c == '/' || c == ':' || b >= 0x80) {
      out += c;
    } else if (c == '.') {
      out += "\\.";
    } else {
      // Two hex digits always suffice for one byte: "c++ lib" becomes c\x2B\x2B\x20lib.
      out += fmt::format("\\x{:02X}", b);
    }
  }
  return out;
}

std::string sourcebotQuery(const std::string& query, const std::vector<std::string>& repos) {
  if (repos.empty()) return query;
  std::string filters;
  for (const std::string& repo : repos) {
    if (!filters.empty()) filters += " or ";
    filters += "repo:^" + repoNamePattern(repo) + "$";
  }
  // The alternatives are grouped so that they act as one filter beside the query. For "a or b"
  // with repositories x and y.z the result is (a or b) (repo:^x$ or repo:^y\.z$); the first pair
  // of parentheses keeps the filter on both a and b.
  if (repos.size() > 1) filters = "(" + filters + ")";
  return fmt::format("({}) {}", query, filters);
}

// Gathers the pages into one list. An error on any page fails the whole call and discards the
// pages already read. An empty page ends the loop even if its Link header names another.
Result<std::vector<SourcebotRepo>> sourcebotListRepos(const std::string& host,
                                                      const std::string& token) {
  const HttpClient client(kSourcebotTimeout);
  std::vector<SourcebotRepo> all;
  // Page numbers start at 1. The cap bounds the loop against a server that keeps naming a next
  // page; when it is reached, the pages gathered so far are returned.
  for (int page = 1; page <= kMaxRepoPages; ++page) {
    HttpRequest request = newRequest(
        "GET", fmt::format("https://{}/api/repos?page={}&perPage={}", host, page, kRepoPageSize),
        token);
    // Uses callPeer rather than the `call` helper because the Link header is needed as well as the
    // decoded body.
    Result<HttpResponse> response = callPeer(client, request, Peer{.name = "Sourcebot"});
    if (!response) return std::move(response).error();
    auto repos = json::decode<std::vector<SourcebotRepo>>(response->body);
    if (!repos) return Error::wrap("parsing response", std::move(repos).error());
    all.insert(all.end(), std::make_move_iterator(repos->begin()),
               std::make_move_iterator(repos->end()));
    // Servers before v4.10.18 send every repository at once and no Link.
    if (repos->empty() || !hasNextLink(response->header("Link"))) break;
  }
  return all;
}

Result<SourcebotSearchResponse> sourcebotSearch(const std::string& host, const std::string& token,
                                                const std::string& query,
                                                const std::vector<std::string>& repos,
                                                int64_t matches) {
  HttpRequest request = newRequest("POST", fmt::format("https://{}/api/search", host), token);
  // Appended, not assigned, so that the key and domain headers set by newRequest stay in place.
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::encode(SourcebotSearchRequest{sourcebotQuery(query, repos), matches});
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

void printSearchReport(const SourcebotSearchResponse& response, int64_t matches,
                       std::ostream& out) {
  if (response.files.empty()) {
    out << "No results.\n";
    return;
  }
  // Both totals are the server's own figures, not counts of the files and chunks printed below, so
  // they can be larger.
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
      // Trailing newlines are cut because the output line adds its own; newlines inside the chunk
      // stay, so a chunk of several lines carries the L prefix on its first line only.
      std::string_view content = chunk.content;
      while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
      out << "   L" << line << ": " << content << '\n';
    }
    out << '\n';
  }
  // Either sign is enough. The count covers servers that do not send the flag, which then stays
  // true: with `matches` 50, a total of 120 prints the notice, while a total of exactly 50 does
  // not.
  if (!response.isSearchExhaustive || response.stats.totalMatchCount > matches) {
    out << fmt::format(
        "Search cut short at {} match(es); some matches are not shown (raise --matches).\n",
        matches);
  }
}

}  // namespace ostik::services
