/*
 * Asks Forgejo for one user's access to one repository and turns the reply into a
 * PermissionAnswer. The URL is built and checked before anything is sent, and the status is sorted
 * before the body is parsed, since 403 and 404 are answers here rather than failures. The level is
 * then found by comparing the reply's word with accessLevelText, which thus serves both for
 * printing and for parsing.
 */
#include "forgejo/permission.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/peer_call.h"
#include "forgejo/commenter.h"
#include "forgejo/credentials.h"

namespace ostik::forgejo {
namespace {

struct PermissionBody {
  std::string permission;

  static const json::Record<PermissionBody>& jsonRecord() {
    static const auto kR =
        json::Record<PermissionBody>().field("permission", &PermissionBody::permission);
    return kR;
  }
};

// The levels a reply can be matched with; one added to AccessLevel but left out here would come
// back as an unknown permission.
constexpr AccessLevel kLevels[] = {AccessLevel::kNone, AccessLevel::kRead, AccessLevel::kWrite,
                                   AccessLevel::kAdmin, AccessLevel::kOwner};

}  // namespace

std::string_view accessLevelText(AccessLevel level) {
  switch (level) {
    case AccessLevel::kNone:
      return "none";
    case AccessLevel::kRead:
      return "read";
    case AccessLevel::kWrite:
      return "write";
    case AccessLevel::kAdmin:
      return "admin";
    case AccessLevel::kOwner:
      return "owner";
  }
  return "none";
}

Result<std::string> permissionUrl(const std::string& baseUrl, const std::string& repo,
                                  const std::string& user) {
  Result<std::string> base = repoApiUrl(baseUrl, repo);
  if (!base) return base;
  // A "." or ".." can be resolved as a step within the path, and an empty name leaves an empty
  // segment, so the request could reach another endpoint.
  if (user.empty() || user == "." || user == "..") {
    return Error(fmt::format("invalid user name {}", json::quoteString(user)));
  }
  return fmt::format("{}/collaborators/{}/permission", *base, escapePathSegment(user));
}

HttpPermissionSource::HttpPermissionSource(std::string baseUrl, std::string token,
                                           std::shared_ptr<const HttpClient> client)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), client_(std::move(client)) {}

Result<PermissionAnswer> HttpPermissionSource::permission(const std::string& repo,
                                                          const std::string& user) {
  Result<std::string> url = permissionUrl(baseUrl_, repo, user);
  if (!url) return std::move(url).error();
  HttpRequest request;
  request.url = *url;
  request.headers = apiHeaders(token_);
  Result<HttpResponse> response = client_->send(request);
  if (!response) return std::move(response).error();
  if (response->status == 403)
    return PermissionAnswer{.kind = PermissionAnswer::Kind::kNotPermitted};
  if (response->status == 404) return PermissionAnswer{.kind = PermissionAnswer::Kind::kNotFound};
  if (Status verdict = judgeAnswer(*response, kForgejoPeer); !verdict) return verdict.error();
  Result<PermissionBody> body = json::decode<PermissionBody>(response->body);
  if (!body) return Error::wrap("parsing response", std::move(body).error());
  // An unknown word is an error rather than kNone, so that new wording is not mistaken for a user
  // without access.
  for (AccessLevel level : kLevels) {
    if (body->permission == accessLevelText(level)) return PermissionAnswer{.level = level};
  }
  return Error(
      fmt::format("parsing response: unknown permission {}", json::quoteString(body->permission)));
}

}  // namespace ostik::forgejo
