// The "/claude" command grammar of comments, the dispatch and stop messages
// the dispatcher writes to slots, and the body `dispatcher broadcast` sends:
// each message is JSON that reads back to exactly the fields it was written
// from (intent and title without the text a rendered page hides), and the
// dispatcher's /broadcast takes every broadcast body.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "core/invisible_text.h"
#include "core/text.h"
#include "dispatcher/event.h"
#include "dispatcher_fixture.h"

using namespace ostik;
using namespace ostik::dispatcher;

namespace {

constexpr const char* kSlot = "ostik-slot-1";

void checkCommand(const std::string& body) {
  const ClaudeCommand command = parseClaudeCommand(body);
  FUZZ_CHECK(command.found == (text::toLowerAscii(body).find("/claude") != std::string::npos),
             body);
  if (!command.found) FUZZ_CHECK(!command.stop && command.intent.empty(), body);
  if (command.stop) FUZZ_CHECK(command.intent.empty(), body);
  FUZZ_CHECK(command.intent.find('\n') == std::string::npos, body);
  FUZZ_CHECK(text::trimSpace(command.intent) == command.intent, body);
  FUZZ_CHECK(body.find(command.intent) != std::string::npos, body);
}

// The member `key` of a message as a string, or "<missing>".
std::string member(const json::Value& message, std::string_view key) {
  const json::Value* v = message.find(key);
  if (v == nullptr) return "<missing>";
  if (!v->isString()) return "<not a string>";
  return v->asString();
}

int64_t integerMember(const json::Value& message, std::string_view key) {
  const json::Value* v = message.find(key);
  if (v == nullptr || !v->isNumber() || v->asNumber().kind != json::Number::Kind::kInt) return -1;
  return v->asNumber().i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string token = in.ConsumeRandomLengthString(64);
  const std::string botToken = in.ConsumeRandomLengthString(64);
  WakeupEvent evt;
  evt.event = std::string(kEventIssueComment);
  evt.repo = in.ConsumeRandomLengthString(64);
  evt.issue = in.ConsumeIntegral<int64_t>();
  evt.title = in.ConsumeRandomLengthString(64);
  evt.user = in.ConsumeRandomLengthString(64);
  evt.matrixRoomId = in.ConsumeRandomLengthString(64);
  evt.matrixSource = in.ConsumeBool();
  evt.comment = in.ConsumeRemainingBytesAsString();
  checkCommand(evt.comment);

  const std::string intent = parseClaudeCommand(evt.comment).intent;
  const std::unique_ptr<Dispatcher> d =
      fuzz::makeDispatcher({{kSlot, "http://127.0.0.1:9", token}}, botToken);
  const std::string dispatch = d->dispatchMsg(intent, kSlot, evt);
  Result<json::Value> read = json::parse(dispatch);
  FUZZ_CHECK(read && read->isObject(), dispatch);
  FUZZ_CHECK(dispatch.find('\n') == std::string::npos, dispatch);
  FUZZ_CHECK(member(*read, "event") == kEventDispatch, dispatch);
  FUZZ_CHECK(member(*read, "dispatcher_url") == d->selfUrl, dispatch);
  // What readers of the issue cannot see never reaches the agent.
  FUZZ_CHECK(member(*read, "intent") == text::toValidUtf8(text::stripInvisible(intent).text),
             dispatch);
  FUZZ_CHECK(integerMember(*read, "issue") == evt.issue, dispatch);
  FUZZ_CHECK(member(*read, "repo") == text::toValidUtf8(evt.repo), dispatch);
  FUZZ_CHECK(member(*read, "title") == text::toValidUtf8(text::stripInvisible(evt.title).text),
             dispatch);
  FUZZ_CHECK(member(*read, "user") == text::toValidUtf8(evt.user), dispatch);
  FUZZ_CHECK(read->has("forgejo_token") == !token.empty(), dispatch);
  if (!token.empty())
    FUZZ_CHECK(member(*read, "forgejo_token") == text::toValidUtf8(token), dispatch);
  // Matrix fields come from the room alone, never from the event's flag.
  FUZZ_CHECK(read->has("matrix_source") == !evt.matrixRoomId.empty(), dispatch);
  FUZZ_CHECK(read->has("matrix_bot_token") == (!evt.matrixRoomId.empty() && !botToken.empty()),
             dispatch);

  const std::string stop = stopMsg(evt.repo, evt.issue);
  Result<json::Value> stopRead = json::parse(stop);
  FUZZ_CHECK(stopRead && stopRead->isObject(), stop);
  FUZZ_CHECK(stopRead->asObject().size() == 3, stop);
  FUZZ_CHECK(member(*stopRead, "event") == kEventStop, stop);
  FUZZ_CHECK(member(*stopRead, "repo") == text::toValidUtf8(evt.repo), stop);
  // A message is also a wakeup event, and reads as one.
  Result<WakeupEvent> asEvent = decodeWakeupEvent(stop);
  FUZZ_CHECK(asEvent && asEvent->issue == evt.issue && asEvent->event == kEventStop, stop);

  const std::string broadcast = broadcastMsg(evt.title, evt.comment);
  Result<json::Value> broadcastRead = json::parse(broadcast);
  FUZZ_CHECK(broadcastRead && broadcastRead->isObject(), broadcast);
  FUZZ_CHECK(member(*broadcastRead, "event") == text::toValidUtf8(evt.title), broadcast);
  FUZZ_CHECK(member(*broadcastRead, "message") == text::toValidUtf8(evt.comment), broadcast);
  static const std::unique_ptr<Dispatcher> kNoSlots = fuzz::makeDispatcher({});
  FUZZ_CHECK(fuzz::serve(*kNoSlots, "POST", "/broadcast", broadcast).status == 200, broadcast);
  return 0;
}
