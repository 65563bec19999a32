// The dispatcher's state file as `load` restores it at start, and the save
// that follows. Two slots are configured; a fake listener on 127.0.0.1
// confirms ostik-slot-1 on /healthz and names another slot for ostik-slot-2,
// so a busy ostik-slot-1 is restored and a busy ostik-slot-2 is marked free.
// Whatever was restored is saved and loaded again into a fresh dispatcher,
// which must end up in the same state.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "core/io.h"
#include "dispatcher_fixture.h"

using namespace ostik;
using namespace ostik::dispatcher;

namespace {

constexpr const char* kConfirmed = "ostik-slot-1";
constexpr const char* kImpostor = "ostik-slot-2";

// The fake slot listeners: one real server, one path prefix per slot.
struct Listeners {
  Listeners()
      : server("127.0.0.1", 0,
               Router()
                   .route("/1/healthz",
                          [](ServerRequest&, ServerResponse& r) {
                            r.body = R"({"slot":"ostik-slot-1","status":"ok"})";
                          })
                   .route("/2/healthz", [](ServerRequest&, ServerResponse& r) {
                     r.body = R"({"slot":"ostik-slot-9","status":"ok"})";
                   })) {
    if (!server.listen()) std::abort();
    served = std::async(std::launch::async, [this] { return server.serve(); });
  }
  ~Listeners() {
    server.close();
    served.wait();
  }
  std::string url(int slot) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + std::to_string(slot);
  }
  HttpServer server;
  std::future<Status> served;
};

std::string makeStateDir() {
  char pattern[] = "/dev/shm/ostik-fuzz-state-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

// The state as the dispatcher holds it, in the state file's form.
std::string held(const Dispatcher& d) { return encodeState(d.snapshot().persisted()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Listeners listeners;
  static const std::string kStateFile = makeStateDir() + "/state.json";
  const std::string_view input = fuzz::asText(data, size);
  const std::vector<SlotConfig> slots = {{kConfirmed, listeners.url(1), ""},
                                         {kImpostor, listeners.url(2), ""}};
  {
    std::ofstream out(kStateFile, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }

  const std::unique_ptr<Dispatcher> d = fuzz::makeDispatcher(slots, "", kStateFile);
  const auto started = std::chrono::steady_clock::now();
  Status loaded = d->load();
  // The slot's identity check has kSlotTimeout on the clock. A process held
  // up that long (stopped, or starved of CPU) may find its own listener
  // silent and rightly mark the slot free: the slot's state then says
  // nothing about the file, and only the round trip below is checked.
  const bool ranOutOfTime = std::chrono::steady_clock::now() - started >= kSlotTimeout;
  FUZZ_CHECK(loaded, loaded ? "" : loaded.error().message());
  Result<DispatcherState> file = json::decode<DispatcherState>(input);
  const DispatcherSnapshot state = d->snapshot();
  const SlotView& confirmed = state.slots.at(0);
  const SlotView& impostor = state.slots.at(1);
  FUZZ_CHECK(impostor.status == SlotStatus::kFree && impostor.assignedIssue == 0, input);
  if (!file) {
    FUZZ_CHECK(
        confirmed.status == SlotStatus::kFree && confirmed.openedPr == 0 && state.queue.empty(),
        input);
  } else {
    auto persisted = file->slots.find(kConfirmed);
    const bool busy = persisted != file->slots.end() && persisted->second.status == "busy";
    if (!ranOutOfTime) {
      FUZZ_CHECK((confirmed.status == SlotStatus::kBusy) == busy, input);
      if (busy) FUZZ_CHECK(confirmed.assignedIssue == persisted->second.assignedIssue, input);
    }
    FUZZ_CHECK(state.waiting() == file->queue, input);
  }

  // Save, then restore into a fresh dispatcher: the same state comes back.
  d->save();
  Result<std::string> saved = readFile(kStateFile);
  FUZZ_CHECK(saved && *saved == held(*d), saved ? *saved : saved.error().message());
  const std::unique_ptr<Dispatcher> restored = fuzz::makeDispatcher(slots, "", kStateFile);
  FUZZ_CHECK(restored->load(), *saved);
  FUZZ_CHECK(held(*restored) == *saved, *saved);
  return 0;
}
