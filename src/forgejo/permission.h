// What access a user has to a repository, as Forgejo tells it:
// GET {baseUrl}/api/v1/repos/{owner}/{name}/collaborators/{user}/permission
// with "Authorization: token {token}". Forgejo answers only a site admin, an
// admin of the repository, or the user asking about himself; anyone else
// gets 403.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/http_client.h"

namespace ostik::forgejo {

// Forgejo's access modes, weakest first.
enum class AccessLevel { kNone, kRead, kWrite, kAdmin, kOwner };

// "none", "read", "write", "admin", "owner".
std::string_view accessLevelText(AccessLevel level);

struct PermissionAnswer {
  enum class Kind {
    kLevel,         // `level` is the user's access
    kNotFound,      // 404: no such user, or the repository is hidden from us
    kNotPermitted,  // 403: our account may not ask about other users
  };
  Kind kind = Kind::kLevel;
  AccessLevel level = AccessLevel::kNone;
};

class PermissionSource {
 public:
  virtual ~PermissionSource() = default;
  // An error when Forgejo cannot be reached or answers anything else.
  virtual Result<PermissionAnswer> permission(const std::string& repo, const std::string& user) = 0;
};

class HttpPermissionSource : public PermissionSource {
 public:
  HttpPermissionSource(std::string baseUrl, std::string token,
                       std::shared_ptr<const HttpClient> client);
  Result<PermissionAnswer> permission(const std::string& repo, const std::string& user) override;

 private:
  std::string baseUrl_;
  std::string token_;
  std::shared_ptr<const HttpClient> client_;
};

// The permission URL for `repo` and `user`, each escaped as path segments;
// "invalid repository %q: want owner/name" as for comments.
Result<std::string> permissionUrl(const std::string& baseUrl, const std::string& repo,
                                  const std::string& user);

}  // namespace ostik::forgejo
