/*
 * Answers Forgejo API requests from maps held in memory, with rules that vary by release. Tests
 * fill the maps through the add and set methods, and a repository must exist before anything is
 * put into it. handle() counts the request, signs the caller in, matches the path and hands
 * repository paths to repoRoute(). Checks along the way return an optional reply: a value ends the
 * request, nullopt lets it continue. The methods tests use to fill or read the maps lock mu_
 * themselves, while the request helpers run with it already held by handle().
 */
#include "fakes/fake_forgejo.h"

#include <sys/random.h>

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

namespace ostik::fakes {
namespace {

// The words allowed after "read:" or "write:" when createToken() checks a requested scope.
const std::set<std::string> kScopeCategories = {"activitypub",  "admin",        "misc",
                                                "notification", "organization", "package",
                                                "issue",        "repository",   "user"};
// Shared by the run and task listings: a status filter outside this set is answered with 400
// instead of an empty list.
const std::set<std::string> kStatusWords = {"unknown", "waiting",   "running", "success",
                                            "failure", "cancelled", "skipped", "blocked"};
constexpr const char* kSwaggerUrl = "https://forgejo.test/api/swagger";

bool isMutation(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Exactly 40 lower-case hex digits; upper-case ones do not pass. For Basic logins this helps
// decide whether a secret is taken as a token or as a password.
bool isTokenShape(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Gives two characters a byte, so randomHex(20) has the 40 digits isTokenShape() asks for.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    // getrandom() may deliver fewer bytes than asked or be interrupted and return -1. Only
    // positive counts advance the position, and the loop asks again for the rest.
    ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  std::string out;
  // Without the cast a byte from 0x80 up could be a negative char and not come out as two hex
  // digits.
  for (char c : raw) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::vector<std::string> words(std::string_view s) { return text::fields(s); }

// The run's ref as the API shows it: a branch or tag name, "#<n>" for a
// pull request.
std::string prettyRef(const std::string& ref) {
  // "refs/pull/12/head" becomes "#12" and "refs/heads/feature/x" becomes "feature/x". The 11 and
  // 10 below are the lengths of the two prefixes; any other ref is returned whole.
  static const std::regex kPull(R"(refs/pull/(\d+)/head)");
  std::smatch m;
  if (std::regex_match(ref, m, kPull)) return "#" + m[1].str();
  if (ref.starts_with("refs/heads/")) return ref.substr(11);
  if (ref.starts_with("refs/tags/")) return ref.substr(10);
  return ref;
}

// The event word the API shows: none for dispatch and schedule runs.
std::string eventWord(const std::string& trigger) {
  return trigger == "workflow_dispatch" || trigger == "schedule" ? "" : trigger;
}

// The whole text must be a number: "12x" gives the fallback, and so do an empty string and a value
// too large for 64 bits, both of which std::stoll reports by throwing.
int64_t toInt(const std::string& s, int64_t fallback) {
  try {
    std::size_t used = 0;
    const int64_t v = std::stoll(s, &used);
    return used == s.size() ? v : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// limit <= 0 gives 30, more than 50 gives 50; applied only with page >= 1.
template <typename T>
std::vector<T> pageOf(const std::vector<T>& all, const FakeRequest& request) {
  const int64_t page = toInt(request.queryValue("page"), 0);
  // A missing, malformed, zero or negative page turns paging off, and the limit is then not looked
  // at.
  if (page < 1) return all;
  int64_t limit = toInt(request.queryValue("limit"), 0);
  if (limit <= 0) limit = 30;
  if (limit > 50) limit = 50;
  std::vector<T> out;
  // With page=2 and limit=80 the limit becomes 50, so entries 50 to 99 are returned, counted from
  // 0. A page past the end gives an empty list.
  const auto start = static_cast<std::size_t>((page - 1) * limit);
  for (std::size_t i = start; i < all.size() && i < start + static_cast<std::size_t>(limit); ++i)
    out.push_back(all[i]);
  return out;
}

// The items must already be encoded JSON; they are joined as they stand. No items give "[]".
std::string joinJson(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + items[i];
  return out + "]";
}

}  // namespace

FakeForgejo::FakeForgejo(std::string version) : version_(std::move(version)) {
  // Reads from the member, since the parameter has been moved from by now. Parts the text leaves
  // out keep the values the members already had.
  std::sscanf(version_.c_str(), "%d.%d.%d", &major_, &minor_, &patch_);
}

// The first part that differs decides: 12.0.1 is at least 11.0.4 because 12 is above 11, although
// its patch number is lower.
bool FakeForgejo::atLeast(int major, int minor, int patch) const {
  if (major_ != major) return major_ > major;
  if (minor_ != minor) return minor_ > minor;
  return patch_ >= patch;
}

std::string FakeForgejo::taskLogName(const std::string& repo, int64_t taskId) {
  // The directory is the task number modulo 256 in two hex digits: task 300 of dev/app gives
  // "dev/app/2c/300.log", as 300 - 256 is 44.
  return fmt::format("{}/{:02x}/{}.log", repo, taskId % 256, taskId);
}

// Adding a login again replaces the user and gives it a new id. Ids come from one counter that
// tokens, comments and runs draw on too, so they are not consecutive within one kind.
void FakeForgejo::addUser(const std::string& login, UserOptions options) {
  std::lock_guard lock(mu_);
  if (options.email.empty()) options.email = login + "@users.test";
  users_[login] = User{nextId_++, login, std::move(options)};
}

// An empty sha1 asks for a random one, and the value used is returned. The user is not checked
// here but must exist by the time the token signs in, as authenticate() looks it up with at(),
// which throws.
std::string FakeForgejo::addToken(const std::string& user, std::set<std::string> scopes,
                                  std::string sha1) {
  std::lock_guard lock(mu_);
  if (sha1.empty()) sha1 = randomHex(20);
  tokens_[sha1] = Token{user, "token-" + sha1.substr(0, 8), std::move(scopes)};
  return sha1;
}

void FakeForgejo::addRepo(const std::string& fullName, const std::string& defaultBranch) {
  std::lock_guard lock(mu_);
  // Adding the same repository again keeps its issues, files and runs, and only updates the
  // default branch. That branch also joins the set of branches, so dispatch() accepts it.
  Repo& repo = repos_[fullName];
  const std::size_t slash = fullName.find('/');
  repo.owner = fullName.substr(0, slash);
  repo.name = fullName.substr(slash + 1);
  repo.defaultBranch = defaultBranch;
  repo.branches.insert(defaultBranch);
}

void FakeForgejo::addBranch(const std::string& repo, const std::string& branch) {
  std::lock_guard lock(mu_);
  // at() throws for a repository that was not added, here and in the other methods that fill one
  // in; a typing mistake in a test does not create an empty repository.
  repos_.at(repo).branches.insert(branch);
}

void FakeForgejo::addIssue(const std::string& repo, int64_t number, IssueOptions options) {
  std::lock_guard lock(mu_);
  // Adding a number twice replaces the issue and drops the comments it had.
  repos_.at(repo).issues[number] = Issue{number, std::move(options), {}};
}

int64_t FakeForgejo::addComment(const std::string& repo, int64_t number, Comment comment) {
  std::lock_guard lock(mu_);
  // An id of 0 asks for the next free one. Ids given by the caller are not compared with those in
  // use.
  if (comment.id == 0) comment.id = nextId_++;
  repos_.at(repo).issues.at(number).comments.push_back(comment);
  return comment.id;
}

// The merged flag shows in the pull request answer only while the state is "closed".
void FakeForgejo::setState(const std::string& repo, int64_t number, const std::string& state,
                           bool merged) {
  std::lock_guard lock(mu_);
  IssueOptions& options = repos_.at(repo).issues.at(number).options;
  options.state = state;
  options.merged = merged;
}

std::size_t FakeForgejo::calls(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  // The key must have the exact form handle() counts under: method, one space, path. A find
  // instead of [] keeps this const, and a path not yet requested gives 0.
  auto found = calls_.find(method + " " + path);
  return found == calls_.end() ? 0 : found->second;
}

// Only whole file paths are stored. Directories exist as prefixes of them, which contents() works
// out on request.
void FakeForgejo::addFile(const std::string& repo, const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  repos_.at(repo).files[path] = std::move(content);
}

// Has no effect for the repository's owner or a site admin, whose levels permissionOf() settles
// before it looks here.
void FakeForgejo::setPermission(const std::string& repo, const std::string& user,
                                const std::string& level) {
  std::lock_guard lock(mu_);
  repos_.at(repo).permissions[user] = level;
}

int64_t FakeForgejo::addRun(const std::string& repo, Run run) {
  std::lock_guard lock(mu_);
  Repo& r = repos_.at(repo);
  if (run.id == 0) run.id = nextId_++;
  // A run without a number gets one above the highest so far: after 3 and 7 comes 8, and the first
  // run is 1. What is returned is this number, not the id.
  if (run.index == 0) {
    int64_t top = 0;
    for (const Run& other : r.runs) top = std::max(top, other.index);
    run.index = top + 1;
  }
  r.runs.push_back(run);
  return run.index;
}

// The task points to its run by number only. The run may be absent, in which case taskJson() fills
// in fixed values.
void FakeForgejo::addTask(const std::string& repo, Task task) {
  std::lock_guard lock(mu_);
  repos_.at(repo).tasks.push_back(std::move(task));
}

std::optional<FakeForgejo::Task> FakeForgejo::task(const std::string& repo, int64_t id) const {
  std::lock_guard lock(mu_);
  for (const Task& task : repos_.at(repo).tasks) {
    // A copy leaves the lock's reach, so the caller may keep it while later requests change the
    // repository.
    if (task.id == id) return task;
  }
  return std::nullopt;
}

std::vector<FakeForgejo::Comment> FakeForgejo::comments(const std::string& repo,
                                                        int64_t number) const {
  std::lock_guard lock(mu_);
  return repos_.at(repo).issues.at(number).comments;
}

std::vector<FakeForgejo::TokenInfo> FakeForgejo::tokens(const std::string& user) const {
  std::lock_guard lock(mu_);
  std::vector<TokenInfo> out;
  for (const auto& [sha1, token] : tokens_) {
    if (token.user == user) out.push_back({token.name, sha1, token.scopes});
  }
  return out;
}

std::vector<FakeForgejo::CreatedUser> FakeForgejo::createdUsers() const {
  std::lock_guard lock(mu_);
  return created_;
}

std::vector<FakeForgejo::Dispatch> FakeForgejo::dispatches(const std::string& repo) const {
  std::lock_guard lock(mu_);
  return repos_.at(repo).dispatches;
}

bool FakeForgejo::userExists(const std::string& login) const {
  std::lock_guard lock(mu_);
  return users_.contains(login);
}

FakeReply FakeForgejo::error(int status, const std::string& message) const {
  return jsonReply(
      status, json::encode(json::Value(json::Object{{"message", message}, {"url", kSwaggerUrl}})));
}

FakeReply FakeForgejo::notFound(const std::string& message) const {
  return jsonReply(404,
                   json::encode(json::Value(json::Object{
                       {"message", message}, {"url", kSwaggerUrl}, {"errors", json::Array{}}})));
}

// A 500 shows its message to site admins only, as in production.
FakeReply FakeForgejo::internalError(const Caller& caller, const std::string& message) const {
  // An anonymous caller counts as no admin, so dispatch failures show it, like ordinary users, an
  // empty message.
  const bool admin = caller.user != nullptr && caller.user->options.admin;
  return error(500, admin ? message : "");
}

// The auth chain: a token header, then Basic. A presented token that is not
// known ends the request with 401; no credentials leave the caller
// anonymous.
std::optional<FakeReply> FakeForgejo::authenticate(const FakeRequest& request,
                                                   Caller& caller) const {
  // Anything but two words, or a scheme not handled below, is ignored and leaves the caller
  // anonymous rather than refused.
  const std::vector<std::string> parts = words(request.header("Authorization"));
  auto unknownToken = [&](const std::string& token) {
    return atLeast(15) ? error(401, fmt::format("access token does not exist [sha: {}]", token))
                       : error(401, "user does not exist [uid: 0, name: ]");
  };
  // A malformed token and an unknown one get the same 401. On success the caller holds pointers
  // into the token and user maps, which are used while handle() keeps the lock.
  auto signInWithToken = [&](const std::string& value) -> std::optional<FakeReply> {
    auto found = isTokenShape(value) ? tokens_.find(value) : tokens_.end();
    if (found == tokens_.end()) return unknownToken(value);
    caller.token = &found->second;
    caller.user = &users_.at(found->second.user);
    return std::nullopt;
  };
  if (parts.size() == 2) {
    const std::string& scheme = parts[0];
    // Before release 12 the word "token" had to be lower-case; "bearer" and "basic" match in any
    // case on every release.
    const bool tokenWord = atLeast(12) ? text::equalFoldAscii(scheme, "token") : scheme == "token";
    if (tokenWord || text::equalFoldAscii(scheme, "bearer")) {
      if (auto refused = signInWithToken(parts[1])) return refused;
    } else if (text::equalFoldAscii(scheme, "basic")) {
      bool ok = false;
      const std::string pair = base64Decode(parts[1], &ok);
      // Split at the first colon, so a password may contain further ones.
      const std::size_t colon = pair.find(':');
      if (!ok || colon == std::string::npos) return error(401, "invalid basic authentication");
      const std::string user = pair.substr(0, colon);
      const std::string secret = pair.substr(colon + 1);
      // Set for each kind of Basic login, while passwordLogin below is set only for a real
      // password. createToken() needs the difference.
      caller.basic = true;
      // Here the token stands in the user name's place, with an empty password or the fixed word
      // beside it.
      if (secret.empty() || secret == "x-oauth-basic") {
        if (auto refused = signInWithToken(user)) return refused;
      } else if (isTokenShape(secret) && tokens_.contains(secret)) {
        if (auto refused = signInWithToken(secret)) return refused;
      } else {
        // Also reached by a secret that looks like a token but is not known, which is then tried
        // as a password. A missing user and a wrong password give the same answer.
        auto found = users_.find(user);
        if (found == users_.end() || found->second.options.password != secret) {
          return error(401, fmt::format("user's password is invalid [name: {}]", user));
        }
        caller.user = &found->second;
        caller.passwordLogin = true;
      }
    }
  }
  // Applies to token logins as much as to passwords, and comes before routing, so such a user is
  // refused even on the version route.
  if (caller.user != nullptr && caller.user->options.mustChangePassword) {
    return error(403,
                 "You must change your password. Change it at: https://forgejo.test/user/"
                 "change_password");
  }
  return std::nullopt;
}

std::optional<FakeReply> FakeForgejo::requireScope(const Caller& caller, const FakeRequest& request,
                                                   const std::string& category) const {
  // Anonymous callers have no token either and pass here too, so routes that need a user must test
  // for one separately.
  if (caller.token == nullptr) return std::nullopt;  // password logins are not scope-checked
  const std::string wanted = (isMutation(request.method) ? "write:" : "read:") + category;
  const auto& scopes = caller.token->scopes;
  // Write access includes read access. A GET in the "issue" category wants "read:issue" and is
  // satisfied by "write:issue" as well; a POST is not satisfied by "read:issue".
  if (scopes.contains("all") || scopes.contains("write:" + category) || scopes.contains(wanted)) {
    return std::nullopt;
  }
  return error(403,
               fmt::format("token does not have at least one of required scope(s): [{}]", wanted));
}

std::string FakeForgejo::userJson(const User& user) const {
  return json::encode(json::Value(json::Object{{"id", user.id},
                                               {"login", user.login},
                                               {"login_name", ""},
                                               {"full_name", ""},
                                               {"email", user.options.email},
                                               {"is_admin", user.options.admin}}));
}

std::string FakeForgejo::permissionOf(const Repo& repo, const User* user) const {
  if (user == nullptr) return "read";  // the fake's repositories are public
  // The order matters: the owner stays "owner" even when also a site admin, and a level set for
  // either of them is not consulted.
  if (user->login == repo.owner) return "owner";
  if (user->options.admin) return "admin";
  auto found = repo.permissions.find(user->login);
  return found == repo.permissions.end() ? "read" : found->second;
}

// Holds the lock for the whole request, so requests are answered one at a time and the pointers
// and references passed between helpers stay valid. The helpers take no lock themselves.
FakeReply FakeForgejo::handle(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  const std::string path = request.path();
  // Counted before anything can refuse the request, so calls() includes those answered with 401 or
  // 404.
  ++calls_[request.method + " " + path];
  if (!path.starts_with("/api/v1/")) return FakeReply{404, "404 page not found\n", {}};
  // 8 is the length of "/api/v1/", so the routes below have no leading slash.
  const std::string route = path.substr(8);

  Caller caller;
  // Comes before routing: a bad token gets its 401 even on a route that does not exist or needs no
  // login.
  if (auto refused = authenticate(request, caller)) return *refused;
  // Asked before requireScope() where a user is needed, as that check lets a caller without a
  // token through.
  auto signedIn = [&]() -> std::optional<FakeReply> {
    if (caller.user == nullptr) return error(401, "token is required");
    return std::nullopt;
  };

  // regex_match() needs the whole route to fit and the groups exclude slashes, so
  // "users/ann/tokens" does not match the plain user route.
  static const std::regex kUser(R"(users/([^/]+))");
  static const std::regex kTokens(R"(users/([^/]+)/tokens)");
  static const std::regex kRepo(R"(repos/([^/]+)/([^/]+)(/.*)?)");
  std::smatch m;
  if (route == "user" && request.method == "GET") {
    if (auto refused = signedIn()) return *refused;
    if (auto refused = requireScope(caller, request, "user")) return *refused;
    return jsonReply(200, userJson(*caller.user));
  }
  // Open to anonymous callers and to tokens of any scope; only credentials that failed above are
  // turned away.
  if (route == "version" && request.method == "GET") {
    return jsonReply(200, json::encode(json::Value(json::Object{{"version", version_}})));
  }
  if (std::regex_match(route, m, kUser) && request.method == "GET") {
    if (auto refused = requireScope(caller, request, "user")) return *refused;
    return getUser(caller, m[1].str());
  }
  // No sign-in check here, since createToken() gives its own answers to callers without a user.
  if (std::regex_match(route, m, kTokens) && request.method == "POST") {
    return createToken(request, caller, m[1].str());
  }
  if (route == "admin/users" && request.method == "POST") {
    if (auto refused = signedIn()) return *refused;
    if (auto refused = requireScope(caller, request, "admin")) return *refused;
    return createUser(request, caller);
  }
  // The third group keeps its leading slash: "repos/dev/app/issues/5" passes on "/issues/5". With
  // nothing after the name it is empty, which matches no route in repoRoute() and ends as a plain
  // 404.
  if (std::regex_match(route, m, kRepo)) {
    auto repo = repos_.find(m[1].str() + "/" + m[2].str());
    if (repo == repos_.end()) return notFound();
    return repoRoute(request, caller, repo->second, m[3].str());
  }
  return FakeReply{404, "404 page not found\n", {}};
}

FakeReply FakeForgejo::getUser(const Caller&, const std::string& login) {
  auto found = users_.find(login);
  if (found == users_.end()) {
    return notFound(fmt::format("user redirect does not exist [name: {}]", login));
  }
  return jsonReply(200, userJson(found->second));
}

FakeReply FakeForgejo::createToken(const FakeRequest& request, const Caller& caller,
                                   const std::string& login) {
  // The checks run in a fixed order, which decides the answer when several things are wrong:
  // scope, target user, caller, body, kind of login, name already used, scopes.
  if (auto refused = requireScope(caller, request, "user")) return *refused;
  auto target = users_.find(login);
  if (target == users_.end()) {
    return notFound(fmt::format("user redirect does not exist [name: {}]", login));
  }
  // An anonymous caller is refused here with 403. An admin gets past this point for another user's
  // login.
  if (caller.user == nullptr || (caller.user->login != login && !caller.user->options.admin)) {
    return error(403, "doer should be the site admin or be same as the contextUser");
  }
  auto body = json::parse(request.body);
  if (!body || !body->isObject()) return error(422, "[Name]: Required");
  const json::Value* name = body->find("name");
  if (name == nullptr || !name->isString() || name->asString().empty()) {
    return error(422, "[Name]: Required");
  }
  // From v11.0.4, v12.0.2 and v13 only a login with the user's own password
  // may create tokens; before, any Basic login could.
  const bool passwordOnly =
      atLeast(13) || (major_ == 12 && atLeast(12, 0, 2)) || (major_ == 11 && atLeast(11, 0, 4));
  // Before the change any Basic login is enough, even one carrying a token. The separate tests by
  // major number matter: 12.0.1 is above 11.0.4, yet still follows the older rule, while 12.0.2
  // follows the new one.
  if (passwordOnly ? !caller.passwordLogin : !caller.basic) {
    return error(401, passwordOnly ? "auth method not allowed" : "auth required");
  }
  // Names are unique per user only; two users may each have a token of the same name.
  for (const auto& [sha1, token] : tokens_) {
    if (token.user == login && token.name == name->asString()) {
      return error(400, "access token name has been used already");
    }
  }
  // A set, so a scope sent twice is kept once and the answer lists them sorted. A missing list, or
  // a value that is no array, counts as empty.
  std::set<std::string> scopes;
  if (const json::Value* list = body->find("scopes"); list != nullptr && list->isArray()) {
    for (const json::Value& word : list->asArray()) {
      // An entry that is not a string becomes "", which fails the test below and ends in a 400.
      const std::string w = word.isString() ? word.asString() : "";
      const std::size_t colon = w.find(':');
      // "read:issue" passes. "issue" has no colon, "delete:issue" has the wrong first half and
      // "read:wiki" an unknown category, so these are refused.
      const bool valid = w == "all" || w == "public-only" ||
                         (colon != std::string::npos &&
                          (w.substr(0, colon) == "read" || w.substr(0, colon) == "write") &&
                          kScopeCategories.contains(w.substr(colon + 1)));
      if (!valid) {
        return error(400, fmt::format("invalid access token scope provided: invalid access "
                                      "token scope: {}",
                                      w));
      }
      scopes.insert(w);
    }
  }
  // "public-only" grants nothing by itself, so it is left out when asking whether any scope
  // remains. The stored token still keeps it.
  std::set<std::string> effective = scopes;
  effective.erase("public-only");
  if (atLeast(9) && effective.empty()) return error(400, "access token must have a scope");

  // Nothing is stored until all checks have passed, so a refused request does not use up the name.
  const std::string sha1 = randomHex(20);
  tokens_[sha1] = Token{login, name->asString(), scopes};
  json::Array scopeList;
  for (const std::string& s : scopes) scopeList.emplace_back(s);
  // The full token is part of this answer. Its last eight characters start at 32 of 40.
  json::Object answer{{"id", nextId_++},
                      {"name", name->asString()},
                      {"sha1", sha1},
                      {"token_last_eight", sha1.substr(32)}};
  // Before release 9 the answer has no scopes field, and a token without any scope is accepted.
  if (atLeast(9)) answer.emplace_back("scopes", std::move(scopeList));
  return jsonReply(201, json::encode(json::Value(std::move(answer))));
}

FakeReply FakeForgejo::createUser(const FakeRequest& request, const Caller& caller) {
  // The caller has a user here because handle() checked the sign-in first. The scope check does
  // not replace this test: an ordinary user may hold a token with an admin scope.
  if (!caller.user->options.admin) return error(403, "user should be the site admin");
  auto body = json::parse(request.body);
  if (!body || !body->isObject()) return error(422, "[Username]: Required");
  // A field that is missing or not a string reads as empty, so both fall into the same "Required"
  // answers.
  auto str = [&](const char* key) {
    const json::Value* v = body->find(key);
    return v != nullptr && v->isString() ? v->asString() : std::string();
  };
  const std::string username = str("username");
  const std::string email = str("email");
  if (username.empty()) return error(422, "[Username]: Required");
  if (email.empty()) return error(422, "[Email]: Required");
  // Counts bytes, not characters; exactly 40 still passes.
  if (username.size() > 40) return error(422, "[Username]: MaxSize");
  if (email.find('@') == std::string::npos) {
    return error(422, fmt::format("e-mail invalid [email: {}]", email));
  }
  if (users_.contains(username)) {
    return error(422, fmt::format("user already exists [name: {}]", username));
  }
  // Users are keyed by login, so finding an address already in use takes a walk over all of them.
  // The comparison is exact, including case.
  for (const auto& [login, user] : users_) {
    if (user.options.email == email) {
      return error(422, fmt::format("e-mail already in use [email: {}]", email));
    }
  }
  const std::string password = str("password");
  // A missing password reads as empty and gets the same answer as one shorter than 8 bytes.
  if (password.size() < 8) return error(400, "PasswordIsRequired");
  // Only a JSON false switches this off; even the string "false" counts as true. A user with the
  // flag set is refused by authenticate() on each request.
  const json::Value* mustChange = body->find("must_change_password");
  const bool mustChangePassword =
      mustChange == nullptr || !mustChange->isBool() || mustChange->asBool();  // true when left out
  users_[username] =
      User{nextId_++, username, UserOptions{password, false, mustChangePassword, email}};
  // Records accounts made through the API alone, so createdUsers() does not list those a test put
  // in with addUser().
  created_.push_back({username, email, mustChangePassword});
  return jsonReply(201, userJson(users_[username]));
}

// Matches the rest of the path together with the method. A known path with another method falls
// through to the plain 404 at the end, as there is no 405 here.
FakeReply FakeForgejo::repoRoute(const FakeRequest& request, const Caller& caller, Repo& repo,
                                 const std::string& rest) {
  static const std::regex kIssue(R"(/issues/(\d+))");
  static const std::regex kComments(R"(/issues/(\d+)/comments)");
  static const std::regex kPull(R"(/pulls/(\d+))");
  static const std::regex kContents(R"(/contents(/.*)?)");
  static const std::regex kDispatch(R"(/actions/workflows/([^/]+)/dispatches)");
  static const std::regex kPermission(R"(/collaborators/([^/]+)/permission)");
  std::smatch m;
  const std::string& method = request.method;
  // A number too large to convert becomes -1 and is simply not found. The pointer leads into the
  // repository's map, so postComment() changes the stored issue.
  auto issueOf = [&](const std::string& number) -> Issue* {
    auto found = repo.issues.find(toInt(number, -1));
    return found == repo.issues.end() ? nullptr : &found->second;
  };

  if (rest == "/issues/comments" && method == "GET") {
    if (auto refused = requireScope(caller, request, "issue")) return *refused;
    return listRepoComments(request, repo);
  }
  if (std::regex_match(rest, m, kComments)) {
    // The scope is checked before the issue is looked at, so a token without it gets 403 for a
    // missing issue as well.
    if (auto refused = requireScope(caller, request, "issue")) return *refused;
    Issue* issue = issueOf(m[1].str());
    if (method == "GET") return issue ? listComments(request, repo, *issue) : notFound();
    if (method == "POST") {
      // An anonymous POST gets 401 whether or not the issue exists.
      if (caller.user == nullptr) return error(401, "token is required");
      return issue ? postComment(request, caller, repo, *issue) : notFound();
    }
  } else if (std::regex_match(rest, m, kIssue) && method == "GET") {
    if (auto refused = requireScope(caller, request, "issue")) return *refused;
    Issue* issue = issueOf(m[1].str());
    if (issue == nullptr) return notFound();
    // Pull requests are kept among the issues and are answered here too; a non-null "pull_request"
    // tells them apart.
    json::Object answer{
        {"number", issue->number},
        {"title", issue->options.title},
        {"state", issue->options.state},
        {"body", issue->options.body},
        {"user", json::Object{{"login", issue->options.author}}},
        {"created_at", issue->options.created},
        {"html_url",
         fmt::format("https://forgejo.test/{}/{}/issues/{}", repo.owner, repo.name, issue->number)},
        {"pull_request",
         issue->options.isPull ? json::Value(json::Object{{"merged", false}}) : json::Value()}};
    return jsonReply(200, json::encode(json::Value(std::move(answer))));
  } else if (std::regex_match(rest, m, kPull) && method == "GET") {
    if (auto refused = requireScope(caller, request, "repository")) return *refused;
    Issue* issue = issueOf(m[1].str());
    // The number of a plain issue is not found under /pulls.
    if (issue == nullptr || !issue->options.isPull) return notFound();
    json::Object head{{"label", issue->options.headBranch},
                      {"ref", issue->options.headBranch},
                      {"sha", "0123456789abcdef0123456789abcdef01234567"}};
    // Both must hold: a pull request with the merged flag that is still open, or was set open
    // again, shows as not merged and has a null merged_at.
    const bool merged = issue->options.state == "closed" && issue->options.merged;
    return jsonReply(
        200, json::encode(json::Value(json::Object{
                 {"number", issue->number},
                 {"state", issue->options.state},
                 {"merged", merged},
                 {"merged_at", merged ? json::Value("2026-01-01T11:00:00Z") : json::Value()},
                 {"head", std::move(head)}})));
  } else if (std::regex_match(rest, m, kContents) && method == "GET") {
    if (auto refused = requireScope(caller, request, "repository")) return *refused;
    std::string path = m[1].str();
    // "/contents/docs/a.md" leaves "docs/a.md". A bare "/contents" leaves an empty path, which
    // means the root.
    if (!path.empty()) path.erase(0, 1);
    return contents(request, repo, path);
  } else if (rest == "/actions/runs" && method == "GET") {
    // The release is tested before the scope, so an older one gives the plain 404 of an unknown
    // route whatever the token may do. The task and dispatch routes do the same.
    if (!atLeast(12)) return FakeReply{404, "404 page not found\n", {}};
    if (auto refused = requireScope(caller, request, "repository")) return *refused;
    return listRuns(request, repo);
  } else if (rest == "/actions/tasks" && method == "GET") {
    if (!atLeast(8)) return FakeReply{404, "404 page not found\n", {}};
    if (auto refused = requireScope(caller, request, "repository")) return *refused;
    return listTasks(request, repo);
  } else if (std::regex_match(rest, m, kDispatch) && method == "POST") {
    if (!atLeast(8)) return FakeReply{404, "404 page not found\n", {}};
    // Asked before the scope, because a caller without a token would pass that check.
    if (caller.user == nullptr) return error(401, "token is required");
    if (auto refused = requireScope(caller, request, "repository")) return *refused;
    return dispatch(request, caller, repo, m[1].str());
  } else if (std::regex_match(rest, m, kPermission) && method == "GET") {
    if (caller.user == nullptr) return error(401, "token is required");
    if (auto refused = requireScope(caller, request, "repository")) return *refused;
    return permission(caller, repo, m[1].str());
  }
  return FakeReply{404, "404 page not found\n", {}};
}

// The link follows the issue pattern even on pull requests, where "pull_request_url" is filled in
// as well; for plain issues that field is an empty string, not null. A comment without an update
// time shows its creation time.
std::string FakeForgejo::commentJson(const Repo& repo, const Issue& issue,
                                     const Comment& comment) const {
  return json::encode(json::Value(json::Object{
      {"id", comment.id},
      {"html_url", fmt::format("https://forgejo.test/{}/{}/issues/{}#issuecomment-{}", repo.owner,
                               repo.name, issue.number, comment.id)},
      {"user", json::Object{{"login", comment.user}}},
      {"body", comment.body},
      {"issue_url", fmt::format("https://forgejo.test/api/v1/repos/{}/{}/issues/{}", repo.owner,
                                repo.name, issue.number)},
      {"pull_request_url", issue.options.isPull ? fmt::format("https://forgejo.test/{}/{}/pulls/{}",
                                                              repo.owner, repo.name, issue.number)
                                                : std::string()},
      {"created_at", comment.created},
      {"updated_at", comment.updated.empty() ? comment.created : comment.updated}}));
}

std::optional<FakeReply> FakeForgejo::readTimeBounds(const FakeRequest& request,
                                                     TimeBounds& bounds) const {
  for (const char* name : {"since", "before"}) {
    bool present = false;
    const std::string value = request.queryValue(name, &present);
    // A parameter that is left out leaves its bound unset and so filters nothing. One that is
    // present must parse, or the whole request ends with 422.
    if (!present) continue;
    Result<Timestamp> parsed = Timestamp::parse(value);
    if (!parsed) {
      return error(422, fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": "
                                    "cannot parse",
                                    value));
    }
    (std::string_view(name) == "since" ? bounds.since : bounds.before) = *parsed;
  }
  return std::nullopt;
}

bool FakeForgejo::TimeBounds::hold(const Comment& c) const {
  // Forgejo keeps times in whole seconds and compares them so.
  Result<Timestamp> updated = Timestamp::parse(c.updated.empty() ? c.created : c.updated);
  const int64_t at = updated ? updated->unixSeconds() : 0;
  // Both ends are included. A bound of 12:00:00.9 counts as 12:00:00, so a comment from 12:00:00.1
  // passes as "since". A comment whose time cannot be parsed is placed at second 0.
  if (since && at < since->unixSeconds()) return false;
  if (before && at > before->unixSeconds()) return false;
  return true;
}

FakeReply FakeForgejo::listComments(const FakeRequest& request, Repo& repo, Issue& issue) {
  TimeBounds bounds;
  if (std::optional<FakeReply> refused = readTimeBounds(request, bounds)) return *refused;
  // No paging: every matching comment, oldest first, whatever limit or page
  // say.
  std::vector<std::string> items;
  // Nothing is sorted here: comments come out in the order they were added, unlike in
  // listRepoComments(), which orders by creation time.
  for (const Comment& c : issue.comments) {
    if (bounds.hold(c)) items.push_back(commentJson(repo, issue, c));
  }
  const std::size_t total = items.size();
  return jsonReply(200, joinJson(items), {{"X-Total-Count", std::to_string(total)}});
}

std::size_t FakeForgejo::repoCommentListings() const {
  std::lock_guard lock(mu_);
  return repoCommentListings_;
}

FakeReply FakeForgejo::listRepoComments(const FakeRequest& request, Repo& repo) {
  TimeBounds bounds;
  if (std::optional<FakeReply> refused = readTimeBounds(request, bounds)) return *refused;
  // Keeps the nanoseconds, so sorting is finer than the whole-second filter in hold(). Text that
  // does not parse sorts as the start of 1970.
  auto instant = [](const std::string& text) {
    Result<Timestamp> t = Timestamp::parse(text);
    return t ? std::pair{t->unixSeconds(), t->nanos()} : std::pair<int64_t, int32_t>{0, 0};
  };
  // Points into the repository instead of copying. This holds because nothing changes the issues
  // while the request has the lock.
  struct Found {
    const Issue* issue;
    const Comment* comment;
  };
  std::vector<Found> matching;
  for (const auto& [number, issue] : repo.issues) {
    for (const Comment& c : issue.comments) {
      if (bounds.hold(c)) matching.push_back({&issue, &c});
    }
  }
  // Comments from different issues are merged into one order by creation time; equal times are
  // settled by id, so the pages do not depend on the issue numbers.
  std::stable_sort(matching.begin(), matching.end(), [&](const Found& a, const Found& b) {
    const auto ca = instant(a.comment->created), cb = instant(b.comment->created);
    return ca != cb ? ca < cb : a.comment->id < b.comment->id;
  });
  // This route always pages: page 1 by default, limit 30 by default and 50
  // at most.
  int64_t page = toInt(request.queryValue("page"), 1);
  if (page < 1) page = 1;
  int64_t limit = toInt(request.queryValue("limit"), 0);
  if (limit <= 0) limit = 30;
  if (limit > 50) limit = 50;
  std::vector<std::string> items;
  // Page 3 with limit 20 starts at 40 and ends before 60. The count in the header covers all
  // matches, not just this page, so a client can tell when it has them all.
  const auto start = static_cast<std::size_t>((page - 1) * limit);
  for (std::size_t i = start; i < matching.size() && i < start + static_cast<std::size_t>(limit);
       ++i) {
    items.push_back(commentJson(repo, *matching[i].issue, *matching[i].comment));
  }
  // Requests refused for a bad time bound do not get this far and are not counted.
  ++repoCommentListings_;
  return jsonReply(200, joinJson(items), {{"X-Total-Count", std::to_string(matching.size())}});
}

FakeReply FakeForgejo::postComment(const FakeRequest& request, const Caller& caller, Repo& repo,
                                   Issue& issue) {
  auto body = json::parse(request.body);
  const json::Value* text = body && body->isObject() ? body->find("body") : nullptr;
  // A body that is not JSON, is no object, or has a missing, non-string or empty text gets the
  // same 422.
  if (text == nullptr || !text->isString() || text->asString().empty()) {
    return error(422, "[Body]: Required");
  }
  // repoRoute() has made sure there is a user. The update time stays empty, so the new comment
  // shows its creation time in both fields.
  issue.comments.push_back(
      Comment{nextId_++, caller.user->login, text->asString(), Timestamp::now().format(), ""});
  return jsonReply(201, commentJson(repo, issue, issue.comments.back()));
}

// A run that is still running shows the start of 1970 as its stop time, not null. The start time
// is the same as the creation time.
std::string FakeForgejo::runJson(const Repo& repo, const Run& run) const {
  return json::encode(json::Value(json::Object{
      {"id", run.id},
      {"index_in_repo", run.index},
      {"title", run.title},
      {"prettyref", prettyRef(run.ref)},
      {"status", run.status},
      {"event", eventWord(run.triggerEvent)},
      {"trigger_event", run.triggerEvent},
      {"workflow_id", run.workflowId},
      {"commit_sha", "0123456789abcdef0123456789abcdef01234567"},
      {"html_url",
       fmt::format("https://forgejo.test/{}/{}/actions/runs/{}", repo.owner, repo.name, run.index)},
      {"created", run.created},
      {"updated", run.updated},
      {"started", run.created},
      {"stopped", run.status == "running" ? "1970-01-01T00:00:00Z" : run.updated}}));
}

// The result points into the run list, so it must not be kept across adding a run, which may move
// the elements. An unknown number gives null.
const FakeForgejo::Run* FakeForgejo::runOf(const Repo& repo, int64_t index) const {
  for (const Run& run : repo.runs) {
    if (run.index == index) return &run;
  }
  return nullptr;
}

FakeReply FakeForgejo::listRuns(const FakeRequest& request, const Repo& repo) {
  // Every status is checked before any filtering, so a single unknown word fails the request even
  // beside valid ones.
  for (const std::string& status : request.query("status")) {
    if (!kStatusWords.contains(status)) return error(400, "unknown status: " + status);
  }
  // A copy, because sorting must not change the stored order.
  std::vector<Run> runs = repo.runs;
  // v15 lists the newest first; before, in the order the database keeps.
  std::sort(runs.begin(), runs.end(),
            [&](const Run& a, const Run& b) { return atLeast(15) ? a.id > b.id : a.id < b.id; });
  bool hasRef = false;
  const std::string ref = request.queryValue("ref", &hasRef);
  bool hasWorkflow = false;
  const std::string workflow = request.queryValue("workflow_id", &hasWorkflow);
  bool hasNumber = false;
  // A run_number that is not a number becomes -1, which runs numbered by addRun() or dispatch() do
  // not have, so the list comes out empty rather than unfiltered.
  const int64_t number = toInt(request.queryValue("run_number", &hasNumber), -1);
  const std::vector<std::string> statuses = request.query("status");
  const std::vector<std::string> events = request.query("event");
  std::vector<Run> matching;
  // Different filters must all hold, while repeated values of one are alternatives:
  // status=running, status=waiting and event=push give the push runs in either state.
  for (const Run& run : runs) {
    // Compares the full ref as stored, such as "refs/heads/main", not the short form that
    // runJson() shows.
    if (atLeast(15) && hasRef && run.ref != ref) continue;  // ignored before v15
    if (atLeast(15) && hasWorkflow && run.workflowId != workflow) continue;
    if (hasNumber && run.index != number) continue;
    if (!statuses.empty() &&
        std::find(statuses.begin(), statuses.end(), run.status) == statuses.end())
      continue;
    if (!events.empty() &&
        std::find(events.begin(), events.end(), run.triggerEvent) == events.end())
      continue;
    matching.push_back(run);
  }
  std::vector<std::string> items;
  // Only the items are paged. The total below counts all matches, so it can be larger than the
  // list. The doubled braces in the format are literal ones.
  for (const Run& run : pageOf(matching, request)) items.push_back(runJson(repo, run));
  return jsonReply(200, fmt::format(R"({{"workflow_runs":{},"total_count":{}}})", joinJson(items),
                                    matching.size()));
}

std::string FakeForgejo::taskJson(const Repo& repo, const Task& task) const {
  // A task whose run is not known still gets a complete answer, with "main", "push" and "ci.yml"
  // in place of the run's values.
  const Run* run = runOf(repo, task.runIndex);
  const std::string ref = run != nullptr ? prettyRef(run->ref) : "main";
  return json::encode(
      json::Value(json::Object{{"id", task.id},
                               {"name", task.name},
                               {"head_branch", ref},
                               {"head_sha", "0123456789abcdef0123456789abcdef01234567"},
                               {"run_number", task.runIndex},
                               {"event", run != nullptr ? run->triggerEvent : "push"},
                               {"display_title", run != nullptr ? run->title : ""},
                               {"status", task.status},
                               {"workflow_id", run != nullptr ? run->workflowId : "ci.yml"},
                               {"url", fmt::format("https://forgejo.test/{}/{}/actions/runs/{}",
                                                   repo.owner, repo.name, task.runIndex)}}));
}

FakeReply FakeForgejo::listTasks(const FakeRequest& request, const Repo& repo) {
  // Before release 15 the filter is ignored altogether, so even an unknown status word gives the
  // full list instead of an error.
  const std::vector<std::string> statuses =
      atLeast(15) ? request.query("status") : std::vector<std::string>{};
  for (const std::string& status : statuses) {
    if (!kStatusWords.contains(status)) return error(400, "unknown status: " + status);
  }
  std::vector<Task> tasks;
  for (const Task& task : repo.tasks) {
    if (statuses.empty() ||
        std::find(statuses.begin(), statuses.end(), task.status) != statuses.end())
      tasks.push_back(task);
  }
  // Highest id first on every release, whereas the order of runs depends on the release.
  std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.id > b.id; });
  std::vector<std::string> items;
  // The list is named "workflow_runs" here as well, although its entries are tasks.
  for (const Task& task : pageOf(tasks, request)) items.push_back(taskJson(repo, task));
  return jsonReply(200, fmt::format(R"({{"workflow_runs":{},"total_count":{}}})", joinJson(items),
                                    tasks.size()));
}

FakeReply FakeForgejo::contents(const FakeRequest&, const Repo& repo, const std::string& path) {
  // Size and content are placeholders even when a single file is asked for; only the name, path
  // and type carry information.
  auto entry = [&](const std::string& name, const std::string& full, bool dir) {
    return json::Value(json::Object{{"name", name},
                                    {"path", full},
                                    {"sha", "0123456789abcdef0123456789abcdef01234567"},
                                    {"type", dir ? "dir" : "file"},
                                    {"size", 0},
                                    {"encoding", nullptr},
                                    {"content", nullptr}});
  };
  // A path that names a file exactly is answered with one object; a directory below is answered
  // with an array.
  if (auto file = repo.files.find(path); file != repo.files.end()) {
    const std::size_t slash = path.rfind('/');
    return jsonReply(
        200, json::encode(
                 entry(slash == std::string::npos ? path : path.substr(slash + 1), path, false)));
  }
  // The added slash keeps "doc" from matching "docs/a.md". At the root the prefix is empty and
  // every file matches.
  const std::string prefix = path.empty() ? "" : path + "/";
  std::map<std::string, bool> children;  // name -> is a directory
  for (const auto& [file, content] : repo.files) {
    if (!file.starts_with(prefix)) continue;
    const std::string rest = file.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    // Keeps the first part of what follows the prefix. For "ci", the files "ci/run.sh" and
    // "ci/lib/a.sh" give "run.sh" as a file and "lib" as a directory; further files under "lib"
    // fall on the same entry.
    children[rest.substr(0, slash)] |= slash != std::string::npos;
  }
  // A directory without files cannot exist here, so even the root of a repository with no files is
  // not found.
  if (children.empty()) return notFound("GetContentsOrList");
  json::Array list;
  for (const auto& [name, dir] : children) list.push_back(entry(name, prefix + name, dir));
  return jsonReply(200, json::encode(json::Value(std::move(list))));
}

FakeReply FakeForgejo::dispatch(const FakeRequest& request, const Caller& caller, Repo& repo,
                                const std::string& file) {
  // Permission is settled before the body is read, so a reader gets 403 even for a request that is
  // otherwise malformed.
  const std::string level = permissionOf(repo, caller.user);
  if (level == "read" || level == "none") {
    return error(403, "user should have a permission to write to a repo");
  }
  auto body = json::parse(request.body);
  const json::Value* refValue = body && body->isObject() ? body->find("ref") : nullptr;
  const std::string ref = refValue != nullptr && refValue->isString() ? refValue->asString() : "";
  // Also covers a body that does not parse or is no object, since ref is then empty. Past this
  // line the body is known to be an object and may be used directly.
  if (ref.empty()) return error(400, "ref is empty");
  std::string fullRef;
  // With a branch "main", the spellings "refs/heads/main", "heads/main" and "main" all lead to the
  // same full ref. A full ref that is no known branch, a tag for instance, is not found.
  if (ref.starts_with("refs/")) {
    if (!ref.starts_with("refs/heads/") || !repo.branches.contains(ref.substr(11))) {
      return notFound();
    }
    fullRef = ref;
  } else if (ref.starts_with("heads/") && repo.branches.contains(ref.substr(6))) {
    fullRef = "refs/" + ref;
  } else if (repo.branches.contains(ref)) {
    fullRef = "refs/heads/" + ref;
  } else {
    // An unknown short name is a 500, unlike an unknown full ref, which is a 404.
    return internalError(caller, fmt::format("could not expand reference '{}'", ref));
  }
  // Workflow discovery: the first directory that exists, recursively, only
  // .yml and .yaml names.
  bool found = false;
  // The order is a preference, not a merge: once one directory has any file, even one that is no
  // workflow, the later ones are not searched.
  for (const char* dir : {".forgejo/workflows/", ".gitea/workflows/", ".github/workflows/"}) {
    bool exists = false;
    for (const auto& [path, content] : repo.files) {
      if (!path.starts_with(dir)) continue;
      exists = true;
      // Only the last part of the path is compared, so a workflow in a subdirectory is found by
      // its bare name.
      const std::string name = path.substr(path.rfind('/') + 1);
      if (name == file && (name.ends_with(".yml") || name.ends_with(".yaml"))) found = true;
    }
    if (exists) break;
  }
  if (!found) return internalError(caller, "workflow not found");

  // Keeps the ref as the caller wrote it, while the run below stores the full form. Tests can
  // therefore check both the request and its effect.
  Dispatch d{file, ref, {}};
  if (const json::Value* inputs = body->find("inputs"); inputs != nullptr && inputs->isObject()) {
    for (const auto& [key, value] : inputs->asObject()) {
      // Inputs that are not strings are dropped without an error.
      if (value.isString()) d.inputs[key] = value.asString();
    }
  }
  repo.dispatches.push_back(d);
  Run run;
  run.id = nextId_++;
  // Numbers the run as addRun() does. That method cannot be called from here, because it locks
  // mu_, which handle() already holds.
  for (const Run& other : repo.runs) run.index = std::max(run.index, other.index);
  run.index += 1;
  run.ref = fullRef;
  run.title = file;
  run.status = "waiting";
  run.triggerEvent = "workflow_dispatch";
  run.workflowId = file;
  repo.runs.push_back(run);
  const json::Value* info = body->find("return_run_info");
  // The run's details are sent only from release 11 on and only for a JSON true. In all other
  // cases the run is still created, but the answer is an empty 204.
  if (atLeast(11) && info != nullptr && info->isBool() && info->asBool()) {
    return jsonReply(201,
                     json::encode(json::Value(json::Object{
                         {"id", run.id}, {"run_number", run.index}, {"jobs", json::Array{}}})));
  }
  return FakeReply{204, "", {}};
}

FakeReply FakeForgejo::permission(const Caller& caller, const Repo& repo,
                                  const std::string& login) {
  // repoRoute() has already refused callers without a user, so the pointer may be used.
  const std::string callerLevel = permissionOf(repo, caller.user);
  // From release 11 on, users may ask for their own level; before, a plain collaborator is refused
  // even that.
  const bool asksForSelf = atLeast(11) && caller.user->login == login;
  if (!caller.user->options.admin && callerLevel != "admin" && callerLevel != "owner" &&
      !asksForSelf) {
    return error(403,
                 "Only admins can query all permissions, repo admins can query all repo "
                 "permissions, collaborators can query only their own");
  }
  // Looked up after the caller's right to ask, so a caller without it gets 403 for unknown names
  // too.
  auto user = users_.find(login);
  if (user == users_.end()) {
    return notFound(fmt::format("user does not exist [uid: 0, name: {}]", login));
  }
  const std::string level = permissionOf(repo, &user->second);
  return jsonReply(
      200, fmt::format(R"({{"permission":{},"role_name":{},"user":{}}})", json::quoteString(level),
                       json::quoteString(level), userJson(user->second)));
}

}  // namespace ostik::fakes
