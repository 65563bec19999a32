// ForgejoAdminClient: the Forgejo admin calls of `ostik forgejo provision`.
//
// Unlike the other Forgejo clients it expects exact statuses per operation
// (a 200 where a 201 is due is a failure), bounds every request to 15
// seconds, and sends "Content-Type: application/json" on every request.
//
// Forgejo creates access tokens only for a Basic login with a user's own
// name and password (a token, in any header, is refused with 401 "auth
// method not allowed"); a site admin logging in that way may create tokens
// for other users. The user calls go with the admin token when there is one,
// else with the same Basic login.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"

namespace ostik::forgejo {

inline constexpr std::chrono::seconds kAdminTimeout{15};

struct AdminAnswer {
  int status = 0;
  std::string body;
};

// The admin's login name and password for HTTP Basic.
struct BasicLogin {
  std::string user;
  std::string password;

  bool empty() const { return user.empty(); }
  // "Basic " + base64(user ":" password)
  std::string header() const;
};

// "dispatcher-<unix seconds>-<8 random letters and digits>": two runs in the
// same second never give one user two tokens of the same name, which Forgejo
// refuses.
Result<std::string> newTokenName();

class ForgejoAdminClient {
 public:
  // baseUrl: "https://" + host, every trailing "/" removed.
  ForgejoAdminClient(const std::string& host, std::string token, BasicLogin login = {});
  ~ForgejoAdminClient();
  ForgejoAdminClient(const ForgejoAdminClient&) = delete;
  ForgejoAdminClient& operator=(const ForgejoAdminClient&) = delete;

  const std::string& baseUrl() const { return baseURL_; }

  // One request to baseUrl + "/api/v1/" + path with `authorization` (the
  // admin token's header when empty); only transport failures are errors,
  // every status is handed back.
  Result<AdminAnswer> request(const std::string& method, const std::string& path,
                              const std::string& body = "",
                              const std::string& authorization = "") const;

  // true on 200, false on 404; "GET users/%s returned HTTP %d" otherwise.
  Result<bool> userExists(const std::string& username) const;
  // Creates the user with a random password that is sent once and then
  // wiped; 201 is success.
  Status createUser(const std::string& username, const std::string& email) const;
  // A new token with a fresh name (newTokenName) and these scopes, created
  // with the Basic login; its "sha1".
  Result<std::string> generateToken(const std::string& username,
                                    const std::vector<std::string>& scopes) const;

 private:
  std::string baseURL_;
  std::string token_;
  BasicLogin login_;
  HttpClient httpClient_;
};

}  // namespace ostik::forgejo
