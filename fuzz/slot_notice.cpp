// The slot notice bodies of /slot/free and /slot/opened-pr through the real
// route table, and the pull request number argument of `agent opened-pr`.
// The dispatcher knows one slot; a notice is accepted exactly when it names
// that slot (and, for opened-pr, a positive number), and then the slot holds
// what it said.
#include <string>

#include "agent/pr_number.h"
#include "dispatcher_fixture.h"

using namespace ostik;
using namespace ostik::dispatcher;

namespace {

constexpr const char* kSlot = "ostik-slot-1";

dispatcher::SlotView theSlot(const Dispatcher& d) { return d.snapshot().slots.at(0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string body(fuzz::asText(data, size));
  const std::unique_ptr<Dispatcher> d = fuzz::makeDispatcher({{kSlot, "http://127.0.0.1:9", ""}});

  const ServerResponse opened = fuzz::serve(*d, "POST", "/slot/opened-pr", body);
  FUZZ_CHECK(opened.status == 200 || opened.status == 400 || opened.status == 404, opened.body);
  const int64_t openedPr = theSlot(*d).openedPr;
  FUZZ_CHECK((opened.status == 200) == (openedPr > 0), body);
  FUZZ_CHECK(openedPr >= 0, body);

  const ServerResponse freed = fuzz::serve(*d, "POST", "/slot/free", body);
  FUZZ_CHECK(freed.status == 200 || freed.status == 400 || freed.status == 404, freed.body);
  // A notice that frees the slot also names it for opened-pr; only the
  // number can still be refused there.
  if (freed.status == 200) FUZZ_CHECK(opened.status != 404, body);
  if (opened.status == 200) FUZZ_CHECK(freed.status == 200, body);
  const dispatcher::SlotView slot = theSlot(*d);
  // A freed slot keeps the pull request it opened.
  FUZZ_CHECK(slot.status == dispatcher::SlotStatus::kFree && slot.openedPr == openedPr, body);
  (void)d->waitForBackgroundTasks(std::chrono::seconds(5));

  // The command-line number: positive, and its decimal form reads back as
  // itself.
  if (std::optional<int64_t> pr = agent::parsePrNumber(body)) {
    FUZZ_CHECK(*pr > 0, body);
    FUZZ_CHECK(agent::parsePrNumber(std::to_string(*pr)) == pr, body);
    FUZZ_CHECK(agent::parsePrNumber(" " + std::to_string(*pr) + "x") == pr, body);
  }
  return 0;
}
