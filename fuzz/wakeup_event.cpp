// The event record and the broadcast body as the dispatcher's /wakeup and
// /broadcast routes read them, through the real route table. The dispatcher
// has no slots, so every request it would route is queued, and the queue as
// /queue shows it must hold exactly the event that was read. The same body
// goes to a slot's wakeup listener, whose /pending must give it back: as its
// JSON value when it is JSON, else as a string of its text.
#include <string>

#include "agent/wakeup_listener.h"
#include "core/text.h"
#include "dispatcher/event.h"
#include "dispatcher_fixture.h"

using namespace ostik;
using namespace ostik::dispatcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A dispatcher per input: the queue starts empty every time.
  const std::unique_ptr<Dispatcher> dispatcher = fuzz::makeDispatcher({});
  Dispatcher& d = *dispatcher;
  const std::string body(fuzz::asText(data, size));

  // The record reads back from its own encoding.
  Result<WakeupEvent> evt = decodeWakeupEvent(body);
  if (evt) {
    const std::string encoded = json::encode(*evt);
    Result<WakeupEvent> again = decodeWakeupEvent(encoded);
    FUZZ_CHECK(again && *again == *evt, encoded);
  }

  const ServerResponse wakeup = fuzz::serve(d, "POST", "/wakeup", body);
  FUZZ_CHECK(wakeup.status == (evt ? 200 : 400), body);
  if (!evt) FUZZ_CHECK(wakeup.body == "invalid JSON\n", wakeup.body);

  const ServerResponse queued = fuzz::serve(d, "GET", "/queue", "");
  FUZZ_CHECK(queued.status == 200, queued.body);
  Result<std::vector<QueuedWork>> shown = json::decode<std::vector<QueuedWork>>(queued.body);
  FUZZ_CHECK(shown, queued.body);
  const std::vector<QueuedWork> waiting = d.snapshot().waiting();
  FUZZ_CHECK(waiting.size() <= 1, queued.body);
  FUZZ_CHECK(*shown == waiting, queued.body);
  if (!waiting.empty()) FUZZ_CHECK(evt && waiting.front().evt == *evt, queued.body);

  // A broadcast takes any JSON object; with no slots nothing is sent.
  Result<json::Value> parsed = json::parse(body);
  const bool isObject = parsed && parsed->isObject();
  const ServerResponse broadcast = fuzz::serve(d, "POST", "/broadcast", body);
  FUZZ_CHECK(broadcast.status == (isObject ? 200 : 400), body);
  if (isObject) FUZZ_CHECK(broadcast.body == "{\"failed\":0,\"sent\":0}\n", broadcast.body);

  static agent::WakeupListener listener({.slot = "ostik-slot-1"});
  static const Handler kListen = listener.handler();
  testing::MemoryRequest notification = fuzz::jsonRequest("POST", "/wakeup", body);
  ServerResponse accepted;
  kListen(notification, accepted);
  FUZZ_CHECK(accepted.status == 200, accepted.body);
  testing::MemoryRequest read = fuzz::jsonRequest("GET", "/pending", "");
  ServerResponse pending;
  kListen(read, pending);
  FUZZ_CHECK(pending.status == 200 && pending.body.ends_with("]\n"), pending.body);
  Result<json::Value> entries = json::parse(pending.body);
  FUZZ_CHECK(entries && entries->isArray() && entries->asArray().size() == 1, pending.body);
  const json::Value& entry = entries->asArray().front();
  if (parsed) {
    FUZZ_CHECK(json::encodeValue(entry, json::ValueStyle::kPreserve) ==
                   json::encodeValue(*parsed, json::ValueStyle::kPreserve),
               pending.body);
  } else {
    FUZZ_CHECK(entry.isString() && entry.asString() == text::toValidUtf8(body), pending.body);
  }
  return 0;
}
