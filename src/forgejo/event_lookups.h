// What Forgejo shows of the events the dispatcher acts on, asked with the
// dispatcher's token through one shared client (so a shutdown cuts them):
// - the recent comments of an issue or pull request:
//   GET {base}/api/v1/repos/{owner}/{name}/issues/{n}/comments?since=<RFC 3339>
//   (Forgejo sends every comment updated at or after `since`, oldest first,
//   with no paging);
// - the state of a pull request: GET .../pulls/{n} (404 when the number is
//   not a pull request);
// - who owns a token: GET {base}/api/v1/user with that token.
// Each fails with the peer-call texts ("Forgejo returned HTTP %d: %s", the
// transport's error, "parsing response: ...").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/time.h"

namespace ostik::forgejo {

// A comment as the list shows it.
struct ListedComment {
  int64_t id = 0;
  std::string author;  // the user's login, as Forgejo spells it
  std::string body;
  Timestamp created;
  Timestamp updated;
};

struct PullState {
  bool closed = false;  // "state":"closed"
  bool merged = false;
};

class EventLookups {
 public:
  virtual ~EventLookups() = default;
  // The comments of repo#number updated at or after `since`, oldest first.
  virtual Result<std::vector<ListedComment>> recentComments(const std::string& repo, int64_t number,
                                                            const Timestamp& since) = 0;
  // The pull request's state; nullopt when Forgejo holds no such pull
  // request (404).
  virtual Result<std::optional<PullState>> pullState(const std::string& repo, int64_t number) = 0;
  // The login of the account that owns `token`.
  virtual Result<std::string> tokenOwner(const std::string& token) = 0;
};

class HttpEventLookups : public EventLookups {
 public:
  HttpEventLookups(std::string baseUrl, std::string token,
                   std::shared_ptr<const HttpClient> client);
  Result<std::vector<ListedComment>> recentComments(const std::string& repo, int64_t number,
                                                    const Timestamp& since) override;
  Result<std::optional<PullState>> pullState(const std::string& repo, int64_t number) override;
  Result<std::string> tokenOwner(const std::string& token) override;

 private:
  HttpRequest request(std::string url, const std::string& token) const;

  std::string baseUrl_;
  std::string token_;
  std::shared_ptr<const HttpClient> client_;
};

}  // namespace ostik::forgejo
