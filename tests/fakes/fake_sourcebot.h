// A Sourcebot code-search server in memory, holding ostik to the real API:
// the key in X-Sourcebot-Api-Key (Bearer only from v4.14.0), 401
// NOT_AUTHENTICATED without a valid key when anonymous access is off, the
// X-Org-Domain header of releases before v4.7.2; /api/search needs "query"
// and "matches" and the optional members of the right types (400
// INVALID_REQUEST_BODY), drops unknown members (a "repos" list changes
// nothing), caps the whole search at "matches", narrows repositories only
// through repo: filters in the query (unanchored regular expressions) and
// searches the default branch only unless the query has a rev: filter; the
// answer has the stats of its release (totalMatchCount and fileCount from
// v4.8.0) and a file's webUrl is the code host's page before v4.10.18, the
// page in Sourcebot since (the code host's then in externalWebUrl);
// /api/repos pages (perPage default 30, at most 100), with X-Total-Count and
// a Link header only when there is more than one page, and the older
// unpaginated shapes. Errors are {"statusCode","errorCode","message"}.
//
// The query language is the part ostik uses: words (case-insensitive
// substrings of a line, or regular expressions and case-sensitive when the
// search asks), "phrases", repo:, file: and rev: filters (rev:* is every
// branch), parentheses, "or", and "-" for negation.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_request.h"

namespace ostik::fakes {

class FakeSourcebot {
 public:
  explicit FakeSourcebot(std::string version = "v5.1.9");

  void addKey(const std::string& key);
  void setAnonymousAccess(bool allowed);
  static constexpr const char* kDefaultBranch = "HEAD";

  // A repository ("host/owner/name") and one of its files on a branch; a
  // file's repository is indexed with it. Repositories are numbered in the
  // order they were first named.
  void addRepo(const std::string& name);
  void addFile(const std::string& repo, const std::string& path, const std::string& content,
               const std::string& branch = kDefaultBranch);

  // The "query" of every search received, in order.
  std::vector<std::string> queries() const;

  FakeReply handle(const FakeRequest& request);

 private:
  struct File {
    std::string repo;
    std::string path;
    std::string content;
    std::string branch;
  };
  int64_t repoId(const std::string& name);
  bool atLeast(int major, int minor, int patch) const;
  FakeReply error(int status, const std::string& code, const std::string& message) const;
  FakeReply search(const FakeRequest& request);
  FakeReply repos(const FakeRequest& request);

  mutable std::mutex mu_;
  std::string version_;
  int major_ = 0, minor_ = 0, patch_ = 0;
  std::set<std::string> keys_;
  bool anonymous_ = false;
  std::vector<std::string> repos_;  // in the order added; the ID is the place + 1
  std::vector<File> files_;
  std::vector<std::string> queries_;
};

}  // namespace ostik::fakes
