#include "forgejo/credentials.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/io.h"
#include "core/process.h"
#include "core/text.h"
#include "forgejo/url.h"

namespace ostik::forgejo {
namespace {

struct TeaLogin {
  std::string url;
  std::string token;
};

// A file that repeats a key in any mapping is refused as a whole, so that a
// hand-edited config with two "logins" blocks is not half-read. The check
// reads the parser's events rather than the loaded nodes: an alias is one
// event however it is used, so an alias inside its own anchor ("&a [*a]")
// or aliases that fan out cannot make it loop or take exponential time.
class DuplicateKeyFinder : public YAML::EventHandler {
 public:
  bool found() const { return found_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { node(nullptr); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { node(nullptr); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    node(&value);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    node(nullptr);
    frames_.push_back({false});
  }
  void OnSequenceEnd() override { frames_.pop_back(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    node(nullptr);
    frames_.push_back({true});
  }
  void OnMapEnd() override { frames_.pop_back(); }

 private:
  struct Frame {
    bool map;
    bool atKey = true;
    std::set<std::string> keys;
  };

  // Every node starts with one event; inside a mapping they alternate
  // between key and value. Only scalar keys are compared.
  void node(const std::string* scalar) {
    if (frames_.empty() || !frames_.back().map) return;
    Frame& frame = frames_.back();
    if (frame.atKey && scalar != nullptr && !frame.keys.insert(*scalar).second) found_ = true;
    frame.atKey = !frame.atKey;
  }

  std::vector<Frame> frames_;
  bool found_ = false;
};

bool hasDuplicateKeys(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DuplicateKeyFinder finder;
  parser.HandleNextDocument(finder);
  return finder.found();
}

// The value under `key` of a mapping, or an undefined node.
YAML::Node member(const YAML::Node& map, std::string_view key) {
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// A string field: absent or null leaves it empty; a scalar of any kind is
// taken as written; a list or mapping makes the file invalid.
bool readString(const YAML::Node& node, std::string& out) {
  if (!node.IsDefined() || node.IsNull()) return true;
  if (!node.IsScalar()) return false;
  out = node.Scalar();
  return true;
}

// The logins of a tea config, in file order, or nullopt when the text is not
// YAML of the expected shape.
std::optional<std::vector<TeaLogin>> parseTeaLogins(const std::string& text) {
  YAML::Node root;
  try {
    if (hasDuplicateKeys(text)) return std::nullopt;
    root = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  std::vector<TeaLogin> logins;
  if (!root.IsDefined() || root.IsNull()) return logins;
  if (!root.IsMap()) return std::nullopt;
  YAML::Node list = member(root, "logins");
  if (!list.IsDefined() || list.IsNull()) return logins;
  if (!list.IsSequence()) return std::nullopt;
  for (const auto& item : list) {
    TeaLogin login;
    if (item.IsNull()) {
      logins.push_back(login);
      continue;
    }
    if (!item.IsMap()) return std::nullopt;
    if (!readString(member(item, "url"), login.url)) return std::nullopt;
    if (!readString(member(item, "token"), login.token)) return std::nullopt;
    logins.push_back(std::move(login));
  }
  return logins;
}

}  // namespace

Result<std::string> resolveToken(const std::string& host) {
  if (const char* env = std::getenv("FORGEJO_TOKEN"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  std::string token = tokenFromTeaConfig(host);
  if (token.empty()) return Error("no token found; set FORGEJO_TOKEN or configure tea");
  return token;
}

std::string tokenFromTeaConfig(const std::string& host) {
  // No host asked for names no login, not even one whose URL has no host.
  if (host.empty()) return "";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  const std::string base = home;
  const std::string candidates[] = {
      base + "/.config/tea/config.yml",
      base + "/Library/Application Support/tea/config.yml",
  };
  for (const std::string& path : candidates) {
    Result<std::string> text = readFile(path);
    if (!text) continue;
    auto logins = parseTeaLogins(*text);
    if (!logins) continue;
    for (const TeaLogin& login : *logins) {
      auto url = parseUrl(login.url);
      if (!url) continue;
      // The first login for the host decides, even with an empty token:
      // tea itself would use that login.
      if (hostName(*url) == host) return login.token;
    }
  }
  return "";
}

HttpHeaders apiHeaders(const std::string& token) {
  return {{"Authorization", "token " + token}, {"Accept", "application/json"}};
}

Result<HttpRequest> newPostRequest(const std::string& url, const std::string& token,
                                   std::string body) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::move(parsed).error();
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {
      {"Authorization", "token " + token},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
  };
  request.body = std::move(body);
  return request;
}

Result<std::string> repoFromRemoteUrl(std::string_view output) {
  std::string remote(text::trimSpace(output));
  if (remote.size() >= 4 && remote.ends_with(".git")) remote.resize(remote.size() - 4);

  auto cannotParse = [&] {
    return Error(fmt::format("cannot parse repo from remote URL {}", text::quote(remote)));
  };
  auto lastSlash = remote.rfind('/');
  if (lastSlash == std::string::npos) return cannotParse();
  std::string name = remote.substr(lastSlash + 1);
  std::string prefix = remote.substr(0, lastSlash);

  std::string candidate;
  if (prefix.find(':') != std::string::npos && prefix.find('/') == std::string::npos) {
    // user@host:owner/name
    std::string owner = prefix.substr(prefix.rfind(':') + 1);
    candidate = owner + "/" + name;
  } else {
    // Any URL form: the last two path segments, so that a group path
    // (group/sub/repo) still yields sub/repo.
    auto previousSlash = lastSlash == 0 ? std::string::npos : remote.rfind('/', lastSlash - 1);
    std::string owner = previousSlash == std::string::npos
                            ? remote.substr(0, lastSlash)
                            : remote.substr(previousSlash + 1, lastSlash - previousSlash - 1);
    candidate = owner + "/" + name;
  }
  if (std::count(candidate.begin(), candidate.end(), '/') != 1) return cannotParse();
  return candidate;
}

Result<std::string> repoFromGitRemote() {
  ProcessOptions options;
  options.captureStderr = true;  // git's own complaint is replaced by ours
  // Where the repository is and which configuration rewrites its URLs.
  options.passEnv = {"GIT_DIR",
                     "GIT_WORK_TREE",
                     "GIT_CEILING_DIRECTORIES",
                     "GIT_CONFIG_GLOBAL",
                     "GIT_CONFIG_SYSTEM",
                     "GIT_CONFIG_NOSYSTEM",
                     "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                     "XDG_CONFIG_HOME"};
  auto run = runProcess({"git", "remote", "get-url", "origin"}, options);
  if (!run) return Error::wrap("git remote get-url origin", std::move(run).error());
  return repoFromRemoteUrl(run->out);
}

void addHostFlag(cli::Command& command) {
  command.flagString("host", kDefaultHost, "Forgejo hostname");
}

void addRepoFlag(cli::Command& command) {
  command.flagString("repo", kDefaultRepo, "repo in owner/name form");
}

void addInferredRepoFlag(cli::Command& command) {
  command.flagString("repo", "", "repo in owner/name form (default: inferred from git remote)");
}

}  // namespace ostik::forgejo
