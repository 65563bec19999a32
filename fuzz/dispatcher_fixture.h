// A dispatcher for the fuzz targets: a commenter that only counts, no state
// file unless asked for, and the slots given (most targets never make a slot
// call: they either have no slot or never dispatch).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/commenter.h"
#include "dispatcher/dispatcher.h"
#include "support.h"

namespace ostik::fuzz {

class CountingCommenter : public dispatcher::ForgejoCommenter {
 public:
  Status postComment(const std::string&, int64_t, const std::string&) override {
    ++posted;
    return {};
  }
  std::atomic<int> posted = 0;
};

inline std::unique_ptr<dispatcher::Dispatcher> makeDispatcher(
    const std::vector<dispatcher::SlotConfig>& slots, std::string matrixBotToken = "",
    std::string stateFile = "") {
  return dispatcher::Dispatcher::newDispatcher(
      "quillfen/ostik", "http://127.0.0.1:18081", "http://127.0.0.1:9", std::move(matrixBotToken),
      slots, std::make_shared<CountingCommenter>(), std::move(stateFile));
}

// Runs one request through the dispatcher's route table.
inline ServerResponse serve(dispatcher::Dispatcher& d, const std::string& method,
                            const std::string& path, std::string body) {
  MemoryRequest request(method, path, std::move(body));
  ServerResponse response;
  d.router()(request, response);
  return response;
}

}  // namespace ostik::fuzz
