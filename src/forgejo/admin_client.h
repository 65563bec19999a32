// ForgejoAdminClient: the Forgejo admin calls of `ostik forgejo provision`.
//
// Unlike the other Forgejo clients it expects exact statuses per operation
// (a 200 where a 201 is due is a failure), bounds every request to 15
// seconds, and sends "Content-Type: application/json" on every request.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/http_client.h"

namespace ostik::forgejo {

inline constexpr std::chrono::seconds kAdminTimeout{15};

struct AdminAnswer {
  int status = 0;
  std::string body;
};

class ForgejoAdminClient {
 public:
  // baseUrl: "https://" + host, every trailing "/" removed.
  ForgejoAdminClient(const std::string& host, std::string token);

  const std::string& baseUrl() const { return baseURL_; }

  // One request to baseUrl + "/api/v1/" + path; only transport failures are
  // errors, every status is handed back.
  Result<AdminAnswer> request(const std::string& method, const std::string& path,
                              const std::string& body = "") const;

  // true on 200, false on 404; "GET users/%s returned HTTP %d" otherwise.
  Result<bool> userExists(const std::string& username) const;
  // Creates the user with a random password that is sent once and then
  // wiped; 201 is success.
  Status createUser(const std::string& username, const std::string& email) const;
  // A new token named "dispatcher-<unix seconds>"; its "sha1".
  Result<std::string> generateToken(const std::string& username) const;

 private:
  std::string baseURL_;
  std::string token_;
  HttpClient httpClient_;
};

}  // namespace ostik::forgejo
