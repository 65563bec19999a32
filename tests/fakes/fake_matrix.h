// A Matrix homeserver in memory for the one thing ostik does there: resolve
// a room alias and send a text message. It keeps the rules of the
// Client-Server API: a bearer token on the send (401 M_MISSING_TOKEN /
// M_UNKNOWN_TOKEN), only a room ID ("!...") in the send path (an alias there
// is refused with 403 M_FORBIDDEN, as the reference server does), the sender
// joined to the room, a JSON object as content, one event per transaction ID,
// alias look-ups without a token (404 M_NOT_FOUND, 400 M_INVALID_PARAM), a
// rate limit when a test asks for one (429 M_LIMIT_EXCEEDED with
// Retry-After), and every error as {"errcode","error"}. A transaction ID is
// one per token and room: sent again, it gets the first event's ID back and
// no second event.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_request.h"

namespace ostik::fakes {

class FakeMatrix {
 public:
  struct Event {
    std::string eventId;
    std::string sender;
    std::string content;  // the JSON as sent
  };

  // An access token of `userId` ("@bot:server").
  void addUser(const std::string& token, const std::string& userId);
  // A room with its aliases ("#name:server") and joined members.
  void addRoom(const std::string& roomId, std::vector<std::string> aliases,
               std::set<std::string> members);

  // After `sends` more new events, every new send is refused with 429 until
  // the limit is lifted (a negative count).
  void limitSends(int sends);

  std::vector<Event> events(const std::string& roomId) const;

  FakeReply handle(const FakeRequest& request);

 private:
  struct Room {
    std::set<std::string> members;
    std::vector<Event> events;
  };
  FakeReply error(int status, const std::string& code, const std::string& text) const;

  mutable std::mutex mu_;
  std::map<std::string, std::string> users_;    // token -> user ID
  std::map<std::string, std::string> aliases_;  // alias -> room ID
  std::map<std::string, Room> rooms_;
  std::map<std::string, std::string> transactions_;  // token, room, type, ID -> event ID
  int nextEvent_ = 1;
  int sendsLeft_ = -1;  // no limit
};

}  // namespace ostik::fakes
