#include "fakes/fake_sourcebot.h"

#include <algorithm>
#include <memory>
#include <regex>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace ostik::fakes {
namespace {

// One node of a parsed query.
struct Node {
  enum class Kind { kAnd, kOr, kNot, kWord, kRepo, kFile } kind = Kind::kAnd;
  std::string text;
  std::vector<std::unique_ptr<Node>> children;
};

struct Where {
  const std::string& repo;
  const std::string& path;
  const std::string& line;
};

bool evaluate(const Node& node, const Where& where) {
  switch (node.kind) {
    case Node::Kind::kAnd:
      return std::all_of(node.children.begin(), node.children.end(),
                         [&](const auto& c) { return evaluate(*c, where); });
    case Node::Kind::kOr:
      return std::any_of(node.children.begin(), node.children.end(),
                         [&](const auto& c) { return evaluate(*c, where); });
    case Node::Kind::kNot:
      return !evaluate(*node.children.front(), where);
    case Node::Kind::kWord:
      return text::toLowerAscii(where.line).find(text::toLowerAscii(node.text)) !=
             std::string::npos;
    case Node::Kind::kRepo:
      return std::regex_search(where.repo, std::regex(node.text));
    case Node::Kind::kFile:
      return std::regex_search(where.path, std::regex(node.text));
  }
  return false;
}

// Recursive descent over the query text; false on a syntax error.
class QueryParser {
 public:
  explicit QueryParser(std::string_view text) : text_(text) {}

  std::unique_ptr<Node> parse() {
    auto node = parseOr();
    skipBlanks();
    if (!node || pos_ != text_.size()) return nullptr;
    return node;
  }

 private:
  void skipBlanks() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool atOr() {
    skipBlanks();
    return text_.substr(pos_).starts_with("or ") || text_.substr(pos_) == "or";
  }
  std::unique_ptr<Node> parseOr() {
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::kOr;
    auto first = parseAnd();
    if (!first) return nullptr;
    node->children.push_back(std::move(first));
    while (atOr()) {
      pos_ += 2;
      auto next = parseAnd();
      if (!next) return nullptr;
      node->children.push_back(std::move(next));
    }
    return node;
  }
  std::unique_ptr<Node> parseAnd() {
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::kAnd;
    for (;;) {
      skipBlanks();
      if (pos_ >= text_.size() || text_[pos_] == ')' || atOr()) break;
      auto term = parseTerm();
      if (!term) return nullptr;
      node->children.push_back(std::move(term));
    }
    if (node->children.empty()) return nullptr;
    return node;
  }
  std::unique_ptr<Node> parseTerm() {
    skipBlanks();
    if (text_[pos_] == '-') {
      ++pos_;
      auto inner = parseTerm();
      if (!inner) return nullptr;
      auto node = std::make_unique<Node>();
      node->kind = Node::Kind::kNot;
      node->children.push_back(std::move(inner));
      return node;
    }
    if (text_[pos_] == '(') {
      ++pos_;
      auto inner = parseOr();
      skipBlanks();
      if (!inner || pos_ >= text_.size() || text_[pos_] != ')') return nullptr;
      ++pos_;
      return inner;
    }
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::kWord;
    if (text_[pos_] == '"') {
      const std::size_t end = text_.find('"', pos_ + 1);
      if (end == std::string_view::npos) return nullptr;
      node->text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return node;
    }
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] != ' ' && text_[end] != ')') ++end;
    std::string word(text_.substr(pos_, end - pos_));
    pos_ = end;
    if (word.starts_with("repo:")) {
      node->kind = Node::Kind::kRepo;
      node->text = word.substr(5);
    } else if (word.starts_with("file:")) {
      node->kind = Node::Kind::kFile;
      node->text = word.substr(5);
    } else {
      node->text = std::move(word);
    }
    if (node->kind != Node::Kind::kWord) {
      try {
        std::regex check(node->text);
      } catch (const std::regex_error&) {
        return nullptr;
      }
    }
    return node;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

json::Value location(int64_t byteOffset, int64_t line, int64_t column) {
  return json::Object{{"byteOffset", byteOffset}, {"lineNumber", line}, {"column", column}};
}

}  // namespace

FakeSourcebot::FakeSourcebot(std::string version) : version_(std::move(version)) {
  std::sscanf(version_.c_str(), "v%d.%d.%d", &major_, &minor_, &patch_);
}

bool FakeSourcebot::atLeast(int major, int minor, int patch) const {
  if (major_ != major) return major_ > major;
  if (minor_ != minor) return minor_ > minor;
  return patch_ >= patch;
}

void FakeSourcebot::addKey(const std::string& key) {
  std::lock_guard lock(mu_);
  keys_.insert(key);
}

void FakeSourcebot::setAnonymousAccess(bool allowed) {
  std::lock_guard lock(mu_);
  anonymous_ = allowed;
}

void FakeSourcebot::addRepo(const std::string& name) {
  std::lock_guard lock(mu_);
  repos_.push_back(name);
}

void FakeSourcebot::addFile(const std::string& repo, const std::string& path,
                            const std::string& content) {
  std::lock_guard lock(mu_);
  files_.push_back({repo, path, content});
}

std::vector<std::string> FakeSourcebot::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

FakeReply FakeSourcebot::error(int status, const std::string& code,
                               const std::string& message) const {
  return jsonReply(status,
                   json::encode(json::Value(json::Object{
                       {"statusCode", status}, {"errorCode", code}, {"message", message}})));
}

FakeReply FakeSourcebot::handle(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const std::string path = request.path();
  const bool isSearch = path == "/api/search" && request.method == "POST";
  const bool isRepos = path == "/api/repos" && request.method == "GET";
  if (path == "/api/version") {
    return jsonReply(200, json::encode(json::Value(json::Object{{"version", version_}})));
  }
  if (!isSearch && !isRepos) return FakeReply{404, "Not Found", {}};

  if (!atLeast(4, 7, 2) && (isSearch || !atLeast(4, 6, 8)) &&
      request.header("X-Org-Domain").empty()) {
    return error(400, "MISSING_ORG_DOMAIN_HEADER", "Missing X-Org-Domain header");
  }
  bool known = keys_.contains(request.header("X-Sourcebot-Api-Key"));
  if (!known && atLeast(4, 14, 0)) {
    const std::string auth = request.header("Authorization");
    const bool bearer = atLeast(5, 1, 0) ? text::equalFoldAscii(auth.substr(0, 7), "bearer ")
                                         : auth.starts_with("Bearer ");
    if (bearer) known = keys_.contains(auth.substr(7));
  }
  if (!known && !anonymous_) return error(401, "NOT_AUTHENTICATED", "Not authenticated");

  return isSearch ? search(request) : repos(request);
}

FakeReply FakeSourcebot::search(const FakeRequest& request) {
  auto body = json::parse(request.body);
  if (!body) return FakeReply{500, "Internal Server Error", {}};
  const json::Value* query = body->isObject() ? body->find("query") : nullptr;
  const json::Value* matches = body->isObject() ? body->find("matches") : nullptr;
  if (query == nullptr || !query->isString() || matches == nullptr || !matches->isNumber()) {
    return error(400, "INVALID_REQUEST_BODY",
                 "Schema validation failed with: query and matches are required");
  }
  // Every other member ("repos" included) is dropped unread.
  queries_.push_back(query->asString());
  auto tree = QueryParser(query->asString()).parse();
  if (!tree) {
    return error(
        400, "FAILED_TO_PARSE_QUERY",
        fmt::format("Failed to parse query \"{}\" with message: syntax error", query->asString()));
  }
  const int64_t cap = matches->asNumber().i;

  int64_t found = 0;
  json::Array files;
  for (const File& file : files_) {
    if (found > cap) break;
    json::Array chunks;
    std::size_t offset = 0;
    int64_t lineNumber = 0;
    for (std::string_view rest = file.content; !rest.empty() && found <= cap;) {
      const std::size_t nl = rest.find('\n');
      const std::string line(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      ++lineNumber;
      if (evaluate(*tree, Where{file.repo, file.path, line})) {
        ++found;  // the engine stops collecting after cap + 1
        if (found <= cap) {
          const auto start = location(static_cast<int64_t>(offset), lineNumber, 1);
          const auto end = location(static_cast<int64_t>(offset + line.size()), lineNumber,
                                    static_cast<int64_t>(line.size()) + 1);
          chunks.push_back(json::Object{
              {"content", line + "\n"},
              {"matchRanges", json::Array{json::Object{{"start", start}, {"end", end}}}},
              {"contentStart", start}});
        }
      }
      offset += line.size() + 1;
    }
    if (chunks.empty()) continue;
    files.push_back(json::Object{
        {"fileName", json::Object{{"text", file.path}, {"matchRanges", json::Array{}}}},
        {"repository", file.repo},
        {"repositoryId", 1},
        {"language", "C++"},
        {"webUrl", fmt::format("https://sourcebot.test/{}/-/blob/HEAD/{}", file.repo, file.path)},
        {"chunks", std::move(chunks)}});
  }
  const int64_t shown = std::min(found, cap);
  const auto fileCount = static_cast<int64_t>(files.size());
  json::Object answer;
  if (atLeast(4, 8, 0)) {
    answer.emplace_back("stats", json::Object{{"actualMatchCount", shown},
                                              {"totalMatchCount", found},
                                              {"fileCount", fileCount},
                                              {"duration", 1}});
    answer.emplace_back("files", std::move(files));
    answer.emplace_back("repositoryInfo", json::Array{});
    answer.emplace_back("isSearchExhaustive", found <= cap);
  } else {
    answer.emplace_back("zoektStats",
                        json::Object{{"fileCount", fileCount}, {"matchCount", found}});
    answer.emplace_back("stats", json::Object{{"matchCount", shown}});
    answer.emplace_back("files", std::move(files));
    answer.emplace_back("repositoryInfo", json::Array{});
    answer.emplace_back("isBranchFilteringEnabled", false);
  }
  return jsonReply(200, json::encode(json::Value(std::move(answer))));
}

FakeReply FakeSourcebot::repos(const FakeRequest& request) {
  std::vector<std::string> names = repos_;
  std::sort(names.begin(), names.end());
  auto repoJson = [&](const std::string& name, int64_t id) {
    return fmt::format(
        R"({{"repoId":{},"repoName":{},"codeHostType":"gitea","webUrl":{},"isFork":false,)"
        R"("isArchived":false}})",
        id, json::quoteString(name), json::quoteString("https://sourcebot.test/" + name));
  };
  auto join = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + items[i];
    return out + "]";
  };
  if (!atLeast(4, 6, 8)) {
    std::vector<std::string> list;
    for (const std::string& name : names)
      list.push_back(fmt::format(R"({{"name":{}}})", json::quoteString(name)));
    return jsonReply(200, fmt::format(R"({{"repos":{}}})", join(list)));
  }
  if (!atLeast(4, 10, 18)) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < names.size(); ++i)
      list.push_back(repoJson(names[i], static_cast<int64_t>(i + 1)));
    return jsonReply(200, join(list));
  }
  auto number = [&](const char* name, int64_t fallback, int64_t max) -> int64_t {
    bool present = false;
    const std::string value = request.queryValue(name, &present);
    if (!present) return fallback;
    try {
      std::size_t used = 0;
      const int64_t n = std::stoll(value, &used);
      return used == value.size() && n >= 1 && n <= max ? n : -1;
    } catch (const std::exception&) {
      return -1;
    }
  };
  const int64_t page = number("page", 1, INT32_MAX);
  const int64_t perPage = number("perPage", 30, 100);
  if (page < 0 || perPage < 0) {
    return error(400, "INVALID_QUERY_PARAMS",
                 "Query params validation failed with: page and perPage must be positive, "
                 "perPage at most 100");
  }
  const auto total = static_cast<int64_t>(names.size());
  std::vector<std::string> list;
  for (int64_t i = (page - 1) * perPage; i < total && i < page * perPage; ++i)
    list.push_back(repoJson(names[static_cast<std::size_t>(i)], i + 1));
  HttpHeaders headers{{"X-Total-Count", std::to_string(total)}};
  const int64_t last = std::max<int64_t>(1, (total + perPage - 1) / perPage);
  if (last > 1) {
    auto link = [&](int64_t p, const char* rel) {
      return fmt::format(
          "<https://sourcebot.test/api/repos?page={}&perPage={}&sort=name&direction=asc>; "
          "rel=\"{}\"",
          p, perPage, rel);
    };
    std::string value = link(1, "first");
    if (page > 1) value += ", " + link(page - 1, "prev");
    if (page < last) value += ", " + link(page + 1, "next");
    value += ", " + link(last, "last");
    headers.emplace_back("Link", value);
  }
  return jsonReply(200, join(list), std::move(headers));
}

}  // namespace ostik::fakes
