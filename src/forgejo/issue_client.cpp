#include "forgejo/issue_client.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/text.h"

namespace ostik::forgejo {
namespace {

struct createdComment {
  int64_t ID = 0;

  static const json::Record<createdComment>& jsonRecord() {
    static const auto r = json::Record<createdComment>().field("id", &createdComment::ID);
    return r;
  }
};

std::string apiURL(const std::string& host, const std::string& path) {
  return "https://" + host + "/api/v1/" + path;
}

// Sends the request and hands back the body of a successful answer.
Result<std::string> call(HttpRequest request, const std::string& token) {
  request.headers.emplace_back("Authorization", "token " + token);
  request.headers.emplace_back("Accept", "application/json");
  if (request.method == "POST") request.headers.emplace_back("Content-Type", "application/json");
  auto response = HttpClient().send(request);
  if (!response) return std::move(response).error();
  if (response->status >= 300) {
    return Error(fmt::format("Forgejo returned HTTP {}: {}", response->status,
                             text::trimSpace(response->body)));
  }
  return std::move(response->body);
}

template <typename T>
Result<T> decodeAnswer(const std::string& body) {
  auto value = json::decode<T>(body);
  if (!value) return Error::wrap("parsing response", std::move(value).error());
  return value;
}

}  // namespace

const json::Record<issueUser>& issueUser::jsonRecord() {
  static const auto r = json::Record<issueUser>().field("login", &issueUser::Login);
  return r;
}

const json::Record<issueResponse>& issueResponse::jsonRecord() {
  static const auto r = json::Record<issueResponse>()
                            .field("number", &issueResponse::Number)
                            .field("title", &issueResponse::Title)
                            .field("state", &issueResponse::State)
                            .field("body", &issueResponse::Body)
                            .field("user", &issueResponse::User)
                            .field("created_at", &issueResponse::CreatedAt)
                            .field("html_url", &issueResponse::HTMLURL);
  return r;
}

const json::Record<issueComment>& issueComment::jsonRecord() {
  static const auto r = json::Record<issueComment>()
                            .field("id", &issueComment::ID)
                            .field("body", &issueComment::Body)
                            .field("user", &issueComment::User)
                            .field("created_at", &issueComment::CreatedAt);
  return r;
}

Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t number,
                            const std::string& body, const std::string& token) {
  json::Writer payload;
  payload.beginObject();
  payload.key("body");
  payload.string(body);
  payload.endObject();

  HttpRequest request;
  request.method = "POST";
  request.url = apiURL(host, fmt::format("repos/{}/issues/{}/comments", repo, number));
  request.body = payload.take();
  auto answer = call(std::move(request), token);
  if (!answer) return std::move(answer).error();
  auto created = decodeAnswer<createdComment>(*answer);
  if (!created) return std::move(created).error();
  return created->ID;
}

Result<issueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token) {
  HttpRequest request;
  request.url = apiURL(host, fmt::format("repos/{}/issues/{}", repo, number));
  auto answer = call(std::move(request), token);
  if (!answer) return std::move(answer).error();
  return decodeAnswer<issueResponse>(*answer);
}

Result<std::vector<issueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t number, const std::string& token) {
  HttpRequest request;
  request.url = apiURL(host, fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number));
  auto answer = call(std::move(request), token);
  if (!answer) return std::move(answer).error();
  return decodeAnswer<std::vector<issueComment>>(*answer);
}

}  // namespace ostik::forgejo
