/*
 * Sends admin calls to Forgejo's REST API to look up a user, create one and create an access token
 * for one. The three operations go through request(), which picks the credentials, sends and hands
 * back status and body; each operation then decides for itself which status is success. A user has
 * to exist before a token can be created for it, so the natural order is userExists(),
 * createUser() if needed, then generateToken(). Strings that carry a password or an Authorization
 * header are wiped soon after use, and changes here should keep those wipes ahead of the early
 * returns.
 */
#include "forgejo/admin_client.h"

#include <ctime>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "forgejo/password.h"

namespace ostik::forgejo {
namespace {

constexpr std::size_t kPasswordLength = 32;
constexpr std::size_t kTokenNameSuffixLength = 8;

struct TokenAnswer {
  std::string shA1;

  static const json::Record<TokenAnswer>& jsonRecord() {
    static const auto kR = json::Record<TokenAnswer>().field("sha1", &TokenAnswer::shA1);
    return kR;
  }
};

std::string trimmed(const std::string& body) { return std::string(text::trimSpace(body)); }

}  // namespace

// User "u" with password "p" gives "Basic dTpw". Base64 hides nothing, so the result is as secret
// as the password, and callers wipe it too. The server splits at the first colon, so a password
// may contain colons but a user name may not.
std::string BasicLogin::header() const {
  std::string pair = user + ":" + password;
  std::string out = "Basic " + text::base64Encode(pair);
  wipe(pair);
  return out;
}

Result<std::string> newTokenName() {
  auto suffix = randomPassword(kTokenNameSuffixLength);
  if (!suffix) return std::move(suffix).error();
  return fmt::format("dispatcher-{}-{}", static_cast<long long>(std::time(nullptr)), *suffix);
}

// Trailing slashes go because request() puts its own "/" before "api/v1/".
ForgejoAdminClient::ForgejoAdminClient(const std::string& host, std::string token, BasicLogin login)
    : baseURL_("https://" + host),
      token_(std::move(token)),
      login_(std::move(login)),
      httpClient_(kAdminTimeout) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

ForgejoAdminClient::~ForgejoAdminClient() { wipe(login_.password); }

Result<AdminAnswer> ForgejoAdminClient::request(const std::string& method, const std::string& path,
                                                const std::string& body,
                                                const std::string& authorization) const {
  // "users/x" and "/users/x" reach the same URL, as one leading slash is dropped.
  std::string_view relative = path;
  if (relative.starts_with("/")) relative.remove_prefix(1);
  HttpRequest req;
  req.method = method;
  req.url = baseURL_ + "/api/v1/" + std::string(relative);
  // A header given by the caller wins over the admin token. generateToken() relies on this: its
  // Basic login must be used even when token_ is set.
  std::string auth = !authorization.empty() ? authorization
                     : !token_.empty()      ? "token " + token_
                                            : login_.header();
  // Authorization has to stay first: the wipe after sending finds it with headers.front().
  req.headers = {{"Authorization", auth},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  wipe(auth);
  req.body = body;
  req.keepPartialAnswer = true;  // every operation decides by the status alone
  auto response = httpClient_.send(req);
  // Wiped before the result is looked at, so a failed send clears them as well. The body may hold
  // a new user's password.
  wipe(req.body);
  wipe(req.headers.front().second);
  if (!response) return std::move(response).error();
  return AdminAnswer{response->status, std::move(response->body)};
}

Result<bool> ForgejoAdminClient::userExists(const std::string& username) const {
  auto answer = request("GET", "users/" + username);
  if (!answer) return std::move(answer).error();
  if (answer->status == 200) return true;
  // Only 404 means the user is absent. A 401 or 500 has to stay an error, or a caller would take
  // it for a missing user and try to create one.
  if (answer->status == 404) return false;
  return Error(fmt::format("GET users/{} returned HTTP {}", username, answer->status));
}

Status ForgejoAdminClient::createUser(const std::string& username, const std::string& email) const {
  auto password = randomPassword(kPasswordLength);
  if (!password) return Error::wrap("generating password", std::move(password).error());

  // Keys in ascending order, as the server's own clients write them.
  json::Writer body;
  body.beginObject();
  body.key("email");
  body.string(email);
  body.key("login_name");
  body.string(username);
  // Nobody keeps the random password, so nobody could log in to change it if Forgejo asked for
  // that.
  body.key("must_change_password");
  body.boolean(false);
  body.key("password");
  body.string(*password);
  body.key("send_notify");
  body.boolean(false);
  body.key("source_id");
  body.integer(0);
  body.key("username");
  body.string(username);
  body.endObject();
  wipe(*password);
  std::string payload = body.take();

  auto answer = request("POST", "admin/users", payload);
  // Ahead of both error returns, because the payload contains the password in clear text.
  wipe(payload);
  if (!answer) return std::move(answer).error();
  if (answer->status != 201) {
    return Error(fmt::format("create user {}: HTTP {}: {}", text::quote(username), answer->status,
                             trimmed(answer->body)));
  }
  return {};
}

Result<std::string> ForgejoAdminClient::generateToken(
    const std::string& username, const std::vector<std::string>& scopes) const {
  auto name = newTokenName();
  if (!name) return std::move(name).error();
  json::Writer body;
  body.beginObject();
  body.key("name");
  body.string(*name);
  body.key("scopes");
  body.beginArray();
  for (const std::string& scope : scopes) body.string(scope);
  body.endArray();
  body.endObject();

  std::string basic = login_.header();
  auto answer = request("POST", fmt::format("users/{}/tokens", username), body.take(), basic);
  wipe(basic);
  if (!answer) return std::move(answer).error();
  if (answer->status != 201) {
    return Error(fmt::format("generate token for {}: HTTP {}: {}", text::quote(username),
                             answer->status, trimmed(answer->body)));
  }
  auto token = json::decode<TokenAnswer>(answer->body);
  if (!token) return Error::wrap("parse token response", std::move(token).error());
  // Without this check an empty string would be handed on as a token and fail only later, when
  // first used.
  if (token->shA1.empty()) {
    return Error(
        fmt::format("generate token for {}: response missing sha1 field", text::quote(username)));
  }
  return std::move(token->shA1);
}

}  // namespace ostik::forgejo
