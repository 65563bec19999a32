// A Forgejo server in memory, holding ostik to the rules of the real one:
// token and Basic logins (the keyword and token shape it accepts, 401 for an
// unknown token, "token is required" on routes that need a login, 403 for a
// user who must change their password), scope categories per route (write
// for changes), token creation only for a Basic password login, admin user
// creation, issues and pull requests by number (404 for a number it does not
// hold), their comments (an issue's all at once, the repository's page by
// page; oldest first, since/before on the updated time, 422 for a time that
// is not RFC 3339, X-Total-Count), pull requests with their state, the
// signed-in user (GET /user), the
// Actions runs and tasks lists with their paging quirk and the version in
// which each route and filter appeared, workflow dispatch with the server's
// workflow discovery, the collaborator permission query, and error bodies
// {"message","url"} (a 500's message shown to site admins only). The release
// it imitates is set at construction.
//
//   fakes::FakeForgejo forgejo("15.0.3+gitea-1.22.0");
//   forgejo.addUser("root", {.password = "secret-pw", .admin = true});
//   std::string token = forgejo.addToken("root", {"all"});
//   forgejo.addIssue("quillfen/ostik", 42, {.title = "Login"});
//   ... answer each request with forgejo.handle(request) ...
//
// Every public member is safe to call from several threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/time.h"
#include "fakes/fake_request.h"

namespace ostik::fakes {

struct ForgejoUserOptions {
  std::string password;
  bool admin = false;
  bool mustChangePassword = false;
  std::string email;
};
struct ForgejoIssueOptions {
  std::string title = "an issue";
  std::string body;
  std::string author = "someone";
  bool isPull = false;
  std::string headBranch;  // pull requests: the head branch
  std::string state = "open";
  bool merged = false;                           // pull requests: closed by a merge
  std::string created = "2026-01-01T10:00:00Z";  // as the server renders it, in its zone
};

class FakeForgejo {
 public:
  using UserOptions = ForgejoUserOptions;
  using IssueOptions = ForgejoIssueOptions;
  struct Comment {
    int64_t id = 0;  // 0: the next free one
    std::string user;
    std::string body;
    std::string created = "2026-01-01T10:00:00Z";
    std::string updated;  // empty: as created
  };
  struct Run {
    int64_t id = 0;                       // 0: the next free one
    int64_t index = 0;                    // 0: the next free one
    std::string ref = "refs/heads/main";  // full ref as stored
    std::string title = "a run";
    std::string status = "success";
    std::string triggerEvent = "push";
    std::string workflowId = "ci.yml";
    std::string created = "2026-01-01T10:00:00Z";
    std::string updated = "2026-01-01T10:01:00Z";
  };
  struct Task {
    int64_t id = 0;
    int64_t runIndex = 0;
    std::string name = "job";
    std::string status = "success";
  };
  struct Dispatch {
    std::string workflow;
    std::string ref;
    std::map<std::string, std::string> inputs;
  };
  struct TokenInfo {
    std::string name;
    std::string sha1;
    std::set<std::string> scopes;
  };
  struct CreatedUser {
    std::string username;
    std::string email;
    bool mustChangePassword = false;
  };

  explicit FakeForgejo(std::string version = "15.0.3+gitea-1.22.0");

  const std::string& version() const { return version_; }

  void addUser(const std::string& login, UserOptions options = {});
  // A new 40-hex token of `user` with these scope words; its value.
  std::string addToken(const std::string& user, std::set<std::string> scopes = {"all"},
                       std::string sha1 = "");
  void addRepo(const std::string& fullName, const std::string& defaultBranch = "main");
  void addBranch(const std::string& repo, const std::string& branch);
  void addIssue(const std::string& repo, int64_t number, IssueOptions options = {});
  // A comment already on an issue or pull request; its id.
  int64_t addComment(const std::string& repo, int64_t number, Comment comment);
  // Changes an issue's or pull request's state ("open", "closed") and
  // whether it was merged.
  void setState(const std::string& repo, int64_t number, const std::string& state,
                bool merged = false);
  // A file of the default branch (a directory exists when a file is under it).
  void addFile(const std::string& repo, const std::string& path, std::string content = "");
  // read, write, admin (owner is the repository's owner).
  void setPermission(const std::string& repo, const std::string& user, const std::string& level);
  int64_t addRun(const std::string& repo, Run run);
  void addTask(const std::string& repo, Task task);

  std::optional<Task> task(const std::string& repo, int64_t id) const;
  std::vector<Comment> comments(const std::string& repo, int64_t number) const;
  std::vector<TokenInfo> tokens(const std::string& user) const;
  std::vector<CreatedUser> createdUsers() const;
  std::vector<Dispatch> dispatches(const std::string& repo) const;
  bool userExists(const std::string& login) const;
  // How many requests with this method came for this path (the query plays
  // no part), whatever was answered.
  std::size_t calls(const std::string& method, const std::string& path) const;
  // How many pages of a repository's comments were answered so far.
  std::size_t repoCommentListings() const;

  // Answers one API request.
  FakeReply handle(const FakeRequest& request);

  // <owner>/<repo>/<id mod 256 as %02x>/<id>.log, as the server names a
  // task's log file under its actions_log storage (".zst" added when
  // compressed, the default since v9).
  static std::string taskLogName(const std::string& repo, int64_t taskId);

 private:
  struct User {
    int64_t id = 0;
    std::string login;
    UserOptions options;
  };
  struct Token {
    std::string user;
    std::string name;
    std::set<std::string> scopes;
  };
  struct Issue {
    int64_t number = 0;
    IssueOptions options;
    std::vector<Comment> comments;
  };
  struct Repo {
    std::string owner;
    std::string name;
    std::string defaultBranch;
    std::set<std::string> branches;
    std::map<int64_t, Issue> issues;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> permissions;
    std::vector<Run> runs;
    std::vector<Task> tasks;
    std::vector<Dispatch> dispatches;
  };
  struct Caller {
    const User* user = nullptr;    // nullptr: anonymous
    const Token* token = nullptr;  // set when a token signed the request in
    bool passwordLogin = false;    // Basic with the user's own password
    bool basic = false;            // any Basic header that signed in
  };
  struct Route;

  bool atLeast(int major, int minor = 0, int patch = 0) const;
  std::optional<FakeReply> authenticate(const FakeRequest& request, Caller& caller) const;
  std::optional<FakeReply> requireScope(const Caller& caller, const FakeRequest& request,
                                        const std::string& category) const;
  FakeReply error(int status, const std::string& message) const;
  FakeReply notFound(const std::string& message = "The target couldn't be found.") const;
  FakeReply internalError(const Caller& caller, const std::string& message) const;
  std::string permissionOf(const Repo& repo, const User* user) const;
  std::string userJson(const User& user) const;
  std::string runJson(const Repo& repo, const Run& run) const;
  std::string taskJson(const Repo& repo, const Task& task) const;
  std::string commentJson(const Repo& repo, const Issue& issue, const Comment& comment) const;
  const Run* runOf(const Repo& repo, int64_t index) const;

  FakeReply getUser(const Caller& caller, const std::string& login);
  FakeReply createToken(const FakeRequest& request, const Caller& caller, const std::string& login);
  FakeReply createUser(const FakeRequest& request, const Caller& caller);
  FakeReply repoRoute(const FakeRequest& request, const Caller& caller, Repo& repo,
                      const std::string& rest);
  // The since/before bounds of a comment listing, on the updated time.
  struct TimeBounds {
    std::optional<Timestamp> since, before;
    bool hold(const Comment& c) const;  // both inclusive, in whole seconds
  };
  // Reads them; a time that is not RFC 3339 is answered 422.
  std::optional<FakeReply> readTimeBounds(const FakeRequest& request, TimeBounds& bounds) const;
  FakeReply listComments(const FakeRequest& request, Repo& repo, Issue& issue);
  FakeReply listRepoComments(const FakeRequest& request, Repo& repo);
  FakeReply postComment(const FakeRequest& request, const Caller& caller, Repo& repo, Issue& issue);
  FakeReply listRuns(const FakeRequest& request, const Repo& repo);
  FakeReply listTasks(const FakeRequest& request, const Repo& repo);
  FakeReply contents(const FakeRequest& request, const Repo& repo, const std::string& path);
  FakeReply dispatch(const FakeRequest& request, const Caller& caller, Repo& repo,
                     const std::string& file);
  FakeReply permission(const Caller& caller, const Repo& repo, const std::string& login);

  mutable std::mutex mu_;
  std::string version_;
  int major_ = 0, minor_ = 0, patch_ = 0;
  std::map<std::string, User> users_;
  std::map<std::string, Token> tokens_;  // by sha1
  std::map<std::string, Repo> repos_;    // by "owner/name"
  std::vector<CreatedUser> created_;
  std::map<std::string, std::size_t> calls_;  // by "METHOD path"
  int64_t nextId_ = 1;
  std::size_t repoCommentListings_ = 0;
};

}  // namespace ostik::fakes
