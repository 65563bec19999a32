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

SlotState& theSlot(Dispatcher& d) { return d.slots.at(kSlot); }

void resetSlot(Dispatcher& d) {
  std::lock_guard lock(d.mu);
  SlotState& slot = theSlot(d);
  slot.status = std::string(kSlotBusy);
  slot.assignedIssue = 7;
  slot.assignedRepo = "quillfen/ostik";
  slot.openedPr = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::unique_ptr<Dispatcher> kDispatcher =
      fuzz::makeDispatcher({{kSlot, "http://127.0.0.1:9", ""}});
  Dispatcher& d = *kDispatcher;
  const std::string body(fuzz::asText(data, size));

  resetSlot(d);
  const ServerResponse opened = fuzz::serve(d, "POST", "/slot/opened-pr", body);
  FUZZ_CHECK(opened.status == 200 || opened.status == 400 || opened.status == 404, opened.body);
  {
    std::lock_guard lock(d.mu);
    const SlotState& slot = theSlot(d);
    FUZZ_CHECK((opened.status == 200) == (slot.openedPr != 0), body);
    FUZZ_CHECK(slot.openedPr >= 0, body);
    FUZZ_CHECK(slot.status == kSlotBusy && slot.assignedIssue == 7, body);
  }

  resetSlot(d);
  const ServerResponse freed = fuzz::serve(d, "POST", "/slot/free", body);
  FUZZ_CHECK(freed.status == 200 || freed.status == 400 || freed.status == 404, freed.body);
  if (freed.status == 200) {
    // A notice that frees the slot also names it for opened-pr; only the
    // number can still be refused there.
    FUZZ_CHECK(opened.status != 404, body);
    std::lock_guard lock(d.mu);
    const SlotState& slot = theSlot(d);
    FUZZ_CHECK(slot.status == kSlotFree && slot.assignedIssue == 0 && slot.assignedRepo.empty(),
               body);
  }
  if (opened.status == 200) FUZZ_CHECK(freed.status == 200, body);
  (void)d.waitForBackgroundTasks(std::chrono::seconds(5));

  // The command-line number: positive, and its decimal form reads back as
  // itself.
  if (std::optional<int64_t> pr = agent::parsePrNumber(body)) {
    FUZZ_CHECK(*pr > 0, body);
    FUZZ_CHECK(agent::parsePrNumber(std::to_string(*pr)) == pr, body);
    FUZZ_CHECK(agent::parsePrNumber(" " + std::to_string(*pr) + "x") == pr, body);
  }
  return 0;
}
