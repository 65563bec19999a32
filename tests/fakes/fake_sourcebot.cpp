/*
 * Plays a code search server of a chosen version over repositories and files held in memory.
 * handle() takes the lock, checks the path, the organisation header and the key, then passes on to
 * search() or repos(), which rely on that lock and do not take it again. A search parses the query
 * into a tree and evaluates the tree against one line of one file at a time. atLeast() picks the
 * accepted headers, the flags and the shape of the answers. Repository IDs are positions in
 * repos_, so that list may only grow at its end.
 */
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
  // kAnd and kOr hold one or more children, kNot exactly one; the other kinds are leaves and use
  // text, pattern or anyRev instead.
  enum class Kind { kAnd, kOr, kNot, kWord, kRepo, kFile, kRev } kind = Kind::kAnd;
  std::string text;
  std::regex pattern;   // repo:, file:, rev: and words of a regular-expression search
  bool anyRev = false;  // rev:*
  std::vector<std::unique_ptr<Node>> children;
};

// What a query is tested against: one line and where it stands. It holds references only, so it
// must not outlive the strings it was built from.
struct Where {
  const std::string& repo;
  const std::string& path;
  const std::string& branch;
  const std::string& line;
};

struct SearchOptions {
  bool regex = false;
  bool caseSensitive = false;
};

// Looks below kNot as well, so "-rev:old" also counts as having a rev: filter and opens the search
// to other branches.
bool hasRev(const Node& node) {
  return node.kind == Node::Kind::kRev || std::any_of(node.children.begin(), node.children.end(),
                                                      [](const auto& c) { return hasRev(*c); });
}

// Decides for a single line. "foo bar" therefore needs both words on the same line, "-foo" holds
// for each line without foo, and a query of filters alone matches every line of the files they let
// through.
bool evaluate(const Node& node, const Where& where, const SearchOptions& options) {
  switch (node.kind) {
    case Node::Kind::kAnd:
      return std::all_of(node.children.begin(), node.children.end(),
                         [&](const auto& c) { return evaluate(*c, where, options); });
    case Node::Kind::kOr:
      return std::any_of(node.children.begin(), node.children.end(),
                         [&](const auto& c) { return evaluate(*c, where, options); });
    case Node::Kind::kNot:
      return !evaluate(*node.children.front(), where, options);
    case Node::Kind::kWord:
      // Case was settled when the pattern was compiled, so caseSensitive is not looked at here.
      if (options.regex) return std::regex_search(where.line, node.pattern);
      if (options.caseSensitive) return where.line.find(node.text) != std::string::npos;
      return text::toLowerAscii(where.line).find(text::toLowerAscii(node.text)) !=
             std::string::npos;
    case Node::Kind::kRepo:
      return std::regex_search(where.repo, node.pattern);
    case Node::Kind::kFile:
      return std::regex_search(where.path, node.pattern);
    case Node::Kind::kRev:
      return node.anyRev || std::regex_search(where.branch, node.pattern);
  }
  return false;
}

// Recursive descent over the query text; false on a syntax error.
class QueryParser {
 public:
  // The text is viewed, not copied, and must live as long as the parser. Nodes copy what they
  // need, so the tree may outlive both.
  QueryParser(std::string_view text, const SearchOptions& options)
      : text_(text), options_(options) {}

  std::unique_ptr<Node> parse() {
    auto node = parseOr();
    skipBlanks();
    // Text left over is an error: in "a)" parsing stops at the bracket, which nothing opened. An
    // empty query fails earlier, in parseAnd().
    if (!node || pos_ != text_.size()) return nullptr;
    return node;
  }

 private:
  void skipBlanks() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool atOr() {
    skipBlanks();
    // The blank after "or" keeps words such as "order" from being taken for the operator; only
    // lower case counts.
    return text_.substr(pos_).starts_with("or ") || text_.substr(pos_) == "or";
  }
  // "or" binds weaker than the blank between terms: "a b or c" is (a b) or c. The kOr node is made
  // even for a single branch, which evaluates the same.
  std::unique_ptr<Node> parseOr() {
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::kOr;
    auto first = parseAnd();
    if (!first) return nullptr;
    node->children.push_back(std::move(first));
    while (atOr()) {
      pos_ += 2;
      // Fails when nothing follows, so "a or" is a syntax error.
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
      // Stops without consuming the ")" or "or"; the caller decides whether it belongs there. A
      // leading "or" thus leaves no children, which is an error.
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
    // A minus counts only at the start of a term and negates just that term or group: "-(a or b)
    // c" negates the brackets, while "a-b" is one word.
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
    // A quoted term is a word whatever it contains, so "repo:x" in quotes is searched for as text.
    // It runs to the next quote, as there is no escape. In a regular-expression search it is still
    // compiled as a pattern.
    if (text_[pos_] == '"') {
      const std::size_t end = text_.find('"', pos_ + 1);
      if (end == std::string_view::npos) return nullptr;
      node->text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return compile(std::move(node));
    }
    // A bare term ends at a blank or ")", so in "(repo:x)" the filter is x and the bracket is left
    // for the group.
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
    } else if (word.starts_with("rev:")) {
      node->kind = Node::Kind::kRev;
      node->text = word.substr(4);
      // A lone "*" has nothing to repeat and is no regular expression, so it gets a flag and
      // compile() skips it.
      node->anyRev = node->text == "*";
    } else {
      node->text = std::move(word);
    }
    return compile(std::move(node));
  }

  // Filters are regular expressions, and so are words when the search asks
  // for it; one that does not compile is a syntax error.
  std::unique_ptr<Node> compile(std::unique_ptr<Node> node) const {
    if (node->anyRev || (node->kind == Node::Kind::kWord && !options_.regex)) return node;
    try {
      auto flags = std::regex::ECMAScript;
      // Only words follow the search's case option. The patterns of repo:, file: and rev: are
      // case-sensitive in every search.
      if (node->kind == Node::Kind::kWord && !options_.caseSensitive) flags |= std::regex::icase;
      node->pattern = std::regex(node->text, flags);
    } catch (const std::regex_error&) {
      return nullptr;
    }
    return node;
  }

  std::string_view text_;
  SearchOptions options_;
  std::size_t pos_ = 0;
};

json::Value location(int64_t byteOffset, int64_t line, int64_t column) {
  return json::Object{{"byteOffset", byteOffset}, {"lineNumber", line}, {"column", column}};
}

}  // namespace

FakeSourcebot::FakeSourcebot(std::string version) : version_(std::move(version)) {
  // Needs the leading "v". Parsing stops at the first part that does not fit, and the numbers from
  // there on keep their initial values.
  std::sscanf(version_.c_str(), "v%d.%d.%d", &major_, &minor_, &patch_);
}

// Compares numbers, not text: for v4.10.0, atLeast(4, 7, 2) is true because 10 > 7, and the patch
// is not looked at.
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
  // Called for its side effect of entering the name; a known name changes nothing.
  repoId(name);
}

void FakeSourcebot::addFile(const std::string& repo, const std::string& path,
                            const std::string& content, const std::string& branch) {
  std::lock_guard lock(mu_);
  repoId(repo);
  // Appended, never replaced: the same path added twice is searched twice. Searches visit the
  // files in this order, which decides what the match limit cuts off.
  files_.push_back({repo, path, content, branch});
}

// Finds the repository's ID and enters the name if it is new. The first name gets 1, the second 2.
// The caller must hold mu_.
int64_t FakeSourcebot::repoId(const std::string& name) {
  auto found = std::find(repos_.begin(), repos_.end(), name);
  if (found == repos_.end()) found = repos_.insert(repos_.end(), name);
  // found was renewed by insert(), so it is valid here even if the vector moved its storage.
  return found - repos_.begin() + 1;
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
  // Answered before the header and key checks and for any method, so a client can learn the
  // version without a key.
  if (path == "/api/version") {
    return jsonReply(200, json::encode(json::Value(json::Object{{"version", version_}})));
  }
  if (!isSearch && !isRepos) return FakeReply{404, "Not Found", {}};

  // Below 4.6.8 both calls need the header, from 4.6.8 to 4.7.1 only the search does, and from
  // 4.7.2 on neither.
  if (!atLeast(4, 7, 2) && (isSearch || !atLeast(4, 6, 8)) &&
      request.header("X-Org-Domain").empty()) {
    return error(400, "MISSING_ORG_DOMAIN_HEADER", "Missing X-Org-Domain header");
  }
  bool known = keys_.contains(request.header("X-Sourcebot-Api-Key"));
  // From 4.14.0 a key may also come as a bearer token; from 5.1.0 the scheme's case no longer
  // matters.
  if (!known && atLeast(4, 14, 0)) {
    const std::string auth = request.header("Authorization");
    const bool bearer = atLeast(5, 1, 0) ? text::equalFoldAscii(auth.substr(0, 7), "bearer ")
                                         : auth.starts_with("Bearer ");
    // substr(7) cannot throw, as the test above matched seven characters.
    if (bearer) known = keys_.contains(auth.substr(7));
  }
  // With anonymous access on, an unknown key is let through just like no key.
  if (!known && !anonymous_) return error(401, "NOT_AUTHENTICATED", "Not authenticated");

  return isSearch ? search(request) : repos(request);
}

namespace {

// The member of exactly that name (a schema check is case-sensitive).
const json::Value* member(const json::Value& object, std::string_view name) {
  // The loop runs to the end, so with a repeated name the last value wins. The pointer is valid
  // only while the object lives.
  const json::Value* found = nullptr;
  for (const auto& [key, value] : object.asObject()) {
    if (key == name) found = &value;
  }
  return found;
}

std::string codeHostRepoUrl(const std::string& repo) { return "https://" + repo; }

}  // namespace

FakeReply FakeSourcebot::search(const FakeRequest& request) {
  auto body = json::parse(request.body);
  if (!body) return FakeReply{500, "Internal Server Error", {}};
  auto invalid = [&](const std::string& why) {
    return error(400, "INVALID_REQUEST_BODY", "Schema validation failed with: " + why);
  };
  if (!body->isObject()) return invalid("Expected object");
  const json::Value* query = member(*body, "query");
  const json::Value* matches = member(*body, "matches");
  // The null tests come first, since a missing member has no type to ask for.
  if (query == nullptr || !query->isString() || matches == nullptr || !matches->isNumber()) {
    return invalid("query and matches are required");
  }
  // The optional members are checked when present; every other member
  // ("repos" included) is dropped unread.
  SearchOptions options;
  // A null flag means the member is checked for its type but has no effect. Below 4.10.0 that
  // includes the regular-expression and case options, so such a search runs as plain text without
  // regard to case.
  const struct {
    const char* name;
    json::Value::Type type;
    bool* flag;
  } optional[] = {
      {"contextLines", json::Value::Type::kNumber, nullptr},
      {"whole", json::Value::Type::kBool, nullptr},
      {"isRegexEnabled", json::Value::Type::kBool, atLeast(4, 10, 0) ? &options.regex : nullptr},
      {"isCaseSensitivityEnabled", json::Value::Type::kBool,
       atLeast(4, 10, 0) ? &options.caseSensitive : nullptr},
  };
  for (const auto& o : optional) {
    const json::Value* value = member(*body, o.name);
    if (value == nullptr) continue;
    if (value->type() != o.type) return invalid(fmt::format("{} has the wrong type", o.name));
    if (o.flag != nullptr) *o.flag = value->asBool();
  }
  // Recorded before parsing, so queries() also lists those with a syntax error, but none from a
  // body that failed validation.
  queries_.push_back(query->asString());
  auto tree = QueryParser(query->asString(), options).parse();
  if (!tree) {
    return error(
        400, "FAILED_TO_PARSE_QUERY",
        fmt::format("Failed to parse query \"{}\" with message: syntax error", query->asString()));
  }
  // Without a rev: filter only the default branch is searched.
  const bool anyBranch = hasRev(*tree);
  // A fraction is cut off: 2.9 allows 2 matches.
  const auto cap = static_cast<int64_t>(matches->asNumber().toDouble());
  const bool sourcebotLinks = atLeast(4, 10, 18);

  // Counts matching lines, not occurrences, across all files. It goes one past cap at most, which
  // is enough to tell that something was left out.
  int64_t found = 0;
  json::Array files;
  std::vector<std::string> reposFound;
  for (const File& file : files_) {
    if (found > cap) break;
    if (!anyBranch && file.branch != kDefaultBranch) continue;
    json::Array chunks;
    std::size_t offset = 0;
    int64_t lineNumber = 0;
    // One line per turn, without its newline. For "ab\ncd" the lines start at offsets 0 and 3. A
    // final newline adds no empty line, because rest is then empty and the loop ends.
    for (std::string_view rest = file.content; !rest.empty() && found <= cap;) {
      const std::size_t nl = rest.find('\n');
      const std::string line(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      ++lineNumber;
      if (evaluate(*tree, Where{file.repo, file.path, file.branch, line}, options)) {
        ++found;  // the engine stops collecting after cap + 1
        // The match past the limit is counted but not returned: with cap 2 and five matching
        // lines, found ends at 3 with two chunks.
        if (found <= cap) {
          const auto start = location(static_cast<int64_t>(offset), lineNumber, 1);
          // The range covers the whole line, not the word found. A line of 6 bytes at offset 10
          // ends at offset 16, column 7, so the end is exclusive.
          const auto end = location(static_cast<int64_t>(offset + line.size()), lineNumber,
                                    static_cast<int64_t>(line.size()) + 1);
          chunks.push_back(json::Object{
              {"content", line + "\n"},
              {"matchRanges", json::Array{json::Object{{"start", start}, {"end", end}}}},
              {"contentStart", start}});
        }
      }
      // The 1 stands for the newline; without it, offsets would fall behind by one per line.
      offset += line.size() + 1;
    }
    // Also drops a file whose only match was the one past the limit.
    if (chunks.empty()) continue;
    // The link into Sourcebot replaced the code host's in webUrl with
    // v4.10.18, which moved the code host's to externalWebUrl.
    const std::string hostUrl =
        fmt::format("{}/src/branch/{}/{}", codeHostRepoUrl(file.repo), file.branch, file.path);
    json::Object entry{
        {"fileName", json::Object{{"text", file.path}, {"matchRanges", json::Array{}}}},
        {"repository", file.repo},
        {"repositoryId", repoId(file.repo)},
        {"language", "C++"},
        {"webUrl", sourcebotLinks ? fmt::format("https://sourcebot.test/{}/-/blob/{}/{}", file.repo,
                                                file.branch, file.path)
                                  : hostUrl}};
    if (sourcebotLinks) entry.emplace_back("externalWebUrl", hostUrl);
    entry.emplace_back("chunks", std::move(chunks));
    entry.emplace_back("branches", json::Array{file.branch});
    files.push_back(std::move(entry));
    // Lists each repository once, in the order its first file was found.
    if (std::find(reposFound.begin(), reposFound.end(), file.repo) == reposFound.end()) {
      reposFound.push_back(file.repo);
    }
  }
  json::Array repositoryInfo;
  for (const std::string& repo : reposFound) {
    repositoryInfo.push_back(
        json::Object{{"id", repoId(repo)}, {"codeHostType", "gitea"}, {"name", repo}});
  }
  // found may be cap + 1, while the count of returned matches must not exceed cap.
  const int64_t shown = std::min(found, cap);
  const auto fileCount = static_cast<int64_t>(files.size());
  json::Object answer;
  // The shape changes at 4.8.0: one stats object with both counts and isSearchExhaustive, where
  // older versions split the counts between zoektStats and stats.
  if (atLeast(4, 8, 0)) {
    answer.emplace_back("stats", json::Object{{"actualMatchCount", shown},
                                              {"totalMatchCount", found},
                                              {"fileCount", fileCount},
                                              {"duration", 1}});
    answer.emplace_back("files", std::move(files));
    answer.emplace_back("repositoryInfo", std::move(repositoryInfo));
    // False exactly when the extra match was seen.
    answer.emplace_back("isSearchExhaustive", found <= cap);
  } else {
    answer.emplace_back("zoektStats",
                        json::Object{{"fileCount", fileCount}, {"matchCount", found}});
    answer.emplace_back("stats", json::Object{{"matchCount", shown}});
    answer.emplace_back("files", std::move(files));
    answer.emplace_back("repositoryInfo", std::move(repositoryInfo));
    answer.emplace_back("isBranchFilteringEnabled", false);
  }
  return jsonReply(200, json::encode(json::Value(std::move(answer))));
}

FakeReply FakeSourcebot::repos(const FakeRequest& request) {
  // Sorts a copy, because repos_ gives the IDs by position. With "b" added before "a", the list
  // shows "a" with ID 2 and then "b" with ID 1.
  std::vector<std::string> names = repos_;
  std::sort(names.begin(), names.end());
  // The items are finished JSON texts and are joined unquoted; no items give "[]".
  auto join = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + items[i];
    return out + "]";
  };
  // The oldest shape wraps the list in an object and has no IDs.
  if (!atLeast(4, 6, 8)) {
    std::vector<std::string> list;
    for (const std::string& name : names) {
      list.push_back(fmt::format(R"({{"name":{},"webUrl":{},"branches":["HEAD"]}})",
                                 json::quoteString(name),
                                 json::quoteString(codeHostRepoUrl(name))));
    }
    return jsonReply(200, fmt::format(R"({{"repos":{}}})", join(list)));
  }
  // Until v4.10.18 webUrl is the code host's page and every repository
  // comes at once; since then it is the page in Sourcebot, and the list pages.
  if (!atLeast(4, 10, 18)) {
    std::vector<std::string> list;
    for (const std::string& name : names) {
      list.push_back(fmt::format(
          R"({{"codeHostType":"gitea","repoId":{},"repoName":{},"repoCloneUrl":{},"webUrl":{}}})",
          repoId(name), json::quoteString(name), json::quoteString(codeHostRepoUrl(name) + ".git"),
          json::quoteString(codeHostRepoUrl(name))));
    }
    return jsonReply(200, join(list));
  }
  // Gives fallback when the parameter is missing and -1 when it is unusable. stoll throws on an
  // empty or overflowing value, and comparing used with the size rejects trailing text such as
  // "10x".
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
  // The two upper limits keep page * perPage well within 64 bits.
  const int64_t page = number("page", 1, INT32_MAX);
  const int64_t perPage = number("perPage", 30, 100);
  if (page < 0 || perPage < 0) {
    return error(400, "INVALID_QUERY_PARAMS",
                 "Query params validation failed with: page and perPage must be positive, "
                 "perPage at most 100");
  }
  const auto total = static_cast<int64_t>(names.size());
  std::vector<std::string> list;
  // With 65 names and perPage 30, page 3 runs from index 60 to 64. A page past the end gives an
  // empty list, not an error.
  for (int64_t i = (page - 1) * perPage; i < total && i < page * perPage; ++i) {
    const std::string& name = names[static_cast<std::size_t>(i)];
    list.push_back(fmt::format(
        R"({{"repoId":{},"repoName":{},"codeHostType":"gitea","webUrl":{},"externalWebUrl":{},)"
        R"("isFork":false,"isArchived":false}})",
        repoId(name), json::quoteString(name), json::quoteString("https://sourcebot.test/" + name),
        json::quoteString(codeHostRepoUrl(name))));
  }
  // The count of the whole list, not of this page.
  HttpHeaders headers{{"X-Total-Count", std::to_string(total)}};
  // Rounds up: 65 names by 30 give (65 + 29) / 30 = 3 pages. No names still make one page.
  const int64_t last = std::max<int64_t>(1, (total + perPage - 1) / perPage);
  if (last > 1) {
    // Repeats perPage, so following a link keeps the page size.
    auto link = [&](int64_t p, const char* rel) {
      return fmt::format(
          "<https://sourcebot.test/api/repos?page={}&perPage={}&sort=name&direction=asc>; "
          "rel=\"{}\"",
          p, perPage, rel);
    };
    // Page 2 of 3 gets first (1), prev (1), next (3) and last (3). A list that fits one page gets
    // no Link header at all.
    std::string value = link(1, "first");
    if (page > 1) value += ", " + link(page - 1, "prev");
    if (page < last) value += ", " + link(page + 1, "next");
    value += ", " + link(last, "last");
    headers.emplace_back("Link", value);
  }
  return jsonReply(200, join(list), std::move(headers));
}

}  // namespace ostik::fakes
