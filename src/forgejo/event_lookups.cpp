/*
 * Asks Forgejo about recent comments, pull request states and token owners, one request per
 * question, and turns each JSON answer into a plain value. A lookup builds its address, passes it
 * through request() for the API headers and answer limit, sends it with the shared client and
 * decodes the body. Whichever step fails first hands its Error back, so a caller gets a whole
 * answer or none. Nothing in the object changes between calls, so the lookups may come in any
 * order.
 */
#include "forgejo/event_lookups.h"

#include <fmt/format.h>

#include "core/peer_call.h"
#include "core/text.h"
#include "forgejo/commenter.h"
#include "forgejo/credentials.h"
#include "forgejo/repo_comments.h"

namespace ostik::forgejo {
namespace {

// The list of one issue's recent comments is small; an answer past this is
// not one Forgejo would give for a half-hour window.
constexpr std::size_t kCommentListLimit = std::size_t{4} << 20;
constexpr std::size_t kSmallAnswerLimit = std::size_t{1} << 20;

struct PullBody {
  std::string state;
  bool merged = false;
  static const json::Record<PullBody>& jsonRecord() {
    static const auto kR = json::Record<PullBody>()
                               .field("state", &PullBody::state)
                               .field("merged", &PullBody::merged);
    return kR;
  }
};

std::string trimmedBase(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

HttpEventLookups::HttpEventLookups(std::string baseUrl, std::string token,
                                   std::shared_ptr<const HttpClient> client)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), client_(std::move(client)) {}

// Takes the token as a parameter because tokenOwner asks with its caller's token, while the other
// lookups pass token_.
HttpRequest HttpEventLookups::request(std::string url, const std::string& token) const {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = apiHeaders(token);
  request.answerLimit = kSmallAnswerLimit;
  return request;
}

Result<std::vector<ListedComment>> HttpEventLookups::recentComments(const std::string& repo,
                                                                    int64_t number,
                                                                    const Timestamp& since) {
  Result<std::string> url = commentsUrl(baseUrl_, repo, number);
  if (!url) return std::move(url).error();
  HttpRequest call = request(
      fmt::format("{}?since={}", *url, text::percentEncode(since.format(), text::kUnreservedMarks)),
      token_);
  // Raises the limit request() has set, because this answer carries whole comment bodies.
  call.answerLimit = kCommentListLimit;
  Result<std::vector<RepoComment>> listed =
      callPeerJson<std::vector<RepoComment>>(*client_, call, kForgejoPeer);
  if (!listed) return std::move(listed).error();
  std::vector<ListedComment> comments;
  comments.reserve(listed->size());
  for (RepoComment& c : *listed) {
    // A comment with a zero update time counts as updated when it was created, so `updated` can be
    // compared without a special case.
    comments.push_back({c.id, std::move(c.user.login), std::move(c.body), c.createdAt,
                        c.updatedAt.isZero() ? c.createdAt : c.updatedAt});
  }
  return comments;
}

Result<std::optional<PullState>> HttpEventLookups::pullState(const std::string& repo,
                                                             int64_t number) {
  Result<std::string> base = repoApiUrl(baseUrl_, repo);
  if (!base) return std::move(base).error();
  Result<HttpResponse> response =
      client_->send(request(fmt::format("{}/pulls/{}", *base, number), token_));
  if (!response) return std::move(response).error();
  // Has to come before judgeAnswer, so that a number without a pull request gives an empty
  // optional and not an error.
  if (response->status == 404) return std::optional<PullState>();
  if (Status verdict = judgeAnswer(*response, kForgejoPeer); !verdict) return verdict.error();
  Result<PullBody> body = json::decode<PullBody>(response->body);
  if (!body) return Error::wrap("parsing response", std::move(body).error());
  return std::optional<PullState>(PullState{body->state == "closed", body->merged});
}

Result<std::string> HttpEventLookups::tokenOwner(const std::string& token) {
  Result<RepoComment::User> owner = callPeerJson<RepoComment::User>(
      *client_, request(trimmedBase(baseUrl_) + "/api/v1/user", token), kForgejoPeer);
  if (!owner) return std::move(owner).error();
  // A decoded answer with an empty login is a failure, so success always carries a name.
  if (owner->login.empty()) return Error("parsing response: no login");
  return owner->login;
}

}  // namespace ostik::forgejo
