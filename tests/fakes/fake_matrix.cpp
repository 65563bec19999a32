/*
 * Answers alias look-ups and message sends from maps filled through the add methods, with one
 * mutex guarding them all. handle() holds that lock for the whole request, so the look-up of a
 * repeated transaction, the limit and the new event form one step. The mutex is not recursive:
 * handle() and error() must not call the public methods, which lock it themselves. A send is
 * checked in a fixed order: token, room, content, repeat, limit.
 */
#include "fakes/fake_matrix.h"

#include <regex>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace ostik::fakes {

void FakeMatrix::addUser(const std::string& token, const std::string& userId) {
  std::lock_guard lock(mu_);
  users_[token] = userId;
}

void FakeMatrix::addRoom(const std::string& roomId, std::vector<std::string> aliases,
                         std::set<std::string> members) {
  std::lock_guard lock(mu_);
  // A second call for the same room replaces its members but keeps its events and earlier aliases;
  // an alias that named another room moves to this one.
  rooms_[roomId].members = std::move(members);
  for (const std::string& alias : aliases) aliases_[alias] = roomId;
}

void FakeMatrix::limitSends(int sends) {
  std::lock_guard lock(mu_);
  sendsLeft_ = sends;
}

std::vector<FakeMatrix::Event> FakeMatrix::events(const std::string& roomId) const {
  std::lock_guard lock(mu_);
  auto found = rooms_.find(roomId);
  return found == rooms_.end() ? std::vector<Event>{} : found->second.events;
}

FakeReply FakeMatrix::error(int status, const std::string& code, const std::string& text) const {
  return jsonReply(status,
                   json::encode(json::Value(json::Object{{"errcode", code}, {"error", text}})));
}

FakeReply FakeMatrix::handle(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  // Both patterns are matched against the path still encoded, so an encoded slash stays inside its
  // part instead of splitting it.
  static const std::regex kDirectory(R"(/_matrix/client/v3/directory/room/([^/]+))");
  static const std::regex kSend(R"(/_matrix/client/v3/rooms/([^/]+)/send/([^/]+)/([^/]+))");
  // Has to be a named string, because m keeps iterators into it.
  const std::string raw = request.rawPath();
  std::smatch m;

  if (std::regex_match(raw, m, kDirectory) && request.method == "GET") {
    // No token needed. The "#" must have been encoded, or it would have
    // started the URL's fragment and never reached the server.
    const std::string alias = percentDecode(m[1].str());
    if (!alias.starts_with('#') || alias.find(':') == std::string::npos) {
      return error(400, "M_INVALID_PARAM", "Room alias invalid");
    }
    auto found = aliases_.find(alias);
    if (found == aliases_.end()) {
      return error(404, "M_NOT_FOUND", fmt::format("Room alias {} not found", alias));
    }
    // Cut at the first colon, so a port is kept: "#ops:host:8448" gives "host:8448".
    const std::string server = alias.substr(alias.find(':') + 1);
    return jsonReply(200, json::encode(json::Value(json::Object{
                              {"room_id", found->second}, {"servers", json::Array{server}}})));
  }

  if (std::regex_match(raw, m, kSend) && request.method == "PUT") {
    const std::vector<std::string> auth = text::fields(request.header("Authorization"));
    if (auth.size() != 2 || auth[0] != "Bearer") {
      return error(401, "M_MISSING_TOKEN", "Missing access token");
    }
    auto user = users_.find(auth[1]);
    if (user == users_.end()) return error(401, "M_UNKNOWN_TOKEN", "Unrecognised access token");
    const std::string roomId = percentDecode(m[1].str());
    auto room = rooms_.find(roomId);
    // An unknown room and a room without the sender get the same answer. The test for end() must
    // come before room->second is read.
    if (!roomId.starts_with('!') || room == rooms_.end() ||
        !room->second.members.contains(user->second)) {
      return error(403, "M_FORBIDDEN", fmt::format("User {} not in room {}", user->second, roomId));
    }
    auto content = json::parse(request.body);
    if (!content) return error(400, "M_NOT_JSON", "Content not JSON.");
    if (!content->isObject()) return error(400, "M_BAD_JSON", "Content must be a JSON object.");
    // The path's parts decoded: "%21room" and "!room" are the same room.
    const std::string txnKey = fmt::format("{}\n{}\n{}\n{}", auth[1], roomId,
                                           percentDecode(m[2].str()), percentDecode(m[3].str()));
    // Looked up before the limit, so a repeat of an accepted send is answered even when no sends
    // are left, and uses none up. The new body is not compared with the first.
    if (auto seen = transactions_.find(txnKey); seen != transactions_.end()) {
      return jsonReply(200, json::encode(json::Value(json::Object{{"event_id", seen->second}})));
    }
    // A refused send is not recorded, so the same transaction ID can still create its event once
    // the limit is raised.
    if (sendsLeft_ == 0) {
      return jsonReply(429,
                       json::encode(json::Value(json::Object{{"errcode", "M_LIMIT_EXCEEDED"},
                                                             {"error", "Too Many Requests"},
                                                             {"retry_after_ms", 1000}})),
                       {{"Retry-After", "1"}});
    }
    // A negative count means no limit and must stay as it is. After limitSends(2), two events
    // bring the count to 0 and the third gets 429.
    if (sendsLeft_ > 0) --sendsLeft_;
    const std::string eventId = fmt::format("$event{}", nextEvent_++);
    transactions_[txnKey] = eventId;
    room->second.events.push_back({eventId, user->second, request.body});
    return jsonReply(200, json::encode(json::Value(json::Object{{"event_id", eventId}})));
  }
  // A known path with another method ends here too.
  return error(404, "M_UNRECOGNIZED", "Unrecognized request");
}

}  // namespace ostik::fakes
