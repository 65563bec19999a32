#include "forgejo/issue_client.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/text.h"

namespace ostik::forgejo {
namespace {

struct CreatedComment {
  int64_t id = 0;

  static const json::Record<CreatedComment>& jsonRecord() {
    static const auto kR = json::Record<CreatedComment>().field("id", &CreatedComment::id);
    return kR;
  }
};

std::string apiUrl(const std::string& host, const std::string& path) {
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

const json::Record<IssueUser>& IssueUser::jsonRecord() {
  static const auto kR = json::Record<IssueUser>().field("login", &IssueUser::login);
  return kR;
}

const json::Record<IssueResponse>& IssueResponse::jsonRecord() {
  static const auto kR = json::Record<IssueResponse>()
                             .field("number", &IssueResponse::number)
                             .field("title", &IssueResponse::title)
                             .field("state", &IssueResponse::state)
                             .field("body", &IssueResponse::body)
                             .field("user", &IssueResponse::user)
                             .field("created_at", &IssueResponse::createdAt)
                             .field("html_url", &IssueResponse::htmlUrl);
  return kR;
}

const json::Record<IssueComment>& IssueComment::jsonRecord() {
  static const auto kR = json::Record<IssueComment>()
                             .field("id", &IssueComment::id)
                             .field("body", &IssueComment::body)
                             .field("user", &IssueComment::user)
                             .field("created_at", &IssueComment::createdAt);
  return kR;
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
  request.url = apiUrl(host, fmt::format("repos/{}/issues/{}/comments", repo, number));
  request.body = payload.take();
  auto answer = call(std::move(request), token);
  if (!answer) return std::move(answer).error();
  auto created = decodeAnswer<CreatedComment>(*answer);
  if (!created) return std::move(created).error();
  return created->id;
}

Result<IssueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token) {
  HttpRequest request;
  request.url = apiUrl(host, fmt::format("repos/{}/issues/{}", repo, number));
  auto answer = call(std::move(request), token);
  if (!answer) return std::move(answer).error();
  return decodeAnswer<IssueResponse>(*answer);
}

Result<std::vector<IssueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t number, const std::string& token) {
  HttpRequest request;
  request.url = apiUrl(host, fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number));
  auto answer = call(std::move(request), token);
  if (!answer) return std::move(answer).error();
  return decodeAnswer<std::vector<IssueComment>>(*answer);
}

}  // namespace ostik::forgejo
