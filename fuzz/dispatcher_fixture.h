// A dispatcher for the fuzz targets: a commenter that only counts, no state
// file unless asked for, and the slots given (most targets never make a slot
// call: they either have no slot or never dispatch).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "forgejo/commenter.h"
#include "support.h"

namespace ostik::fuzz {

class CountingCommenter : public forgejo::ForgejoCommenter {
 public:
  Status postComment(const std::string&, int64_t, const std::string&) override {
    ++posted;
    return {};
  }
  std::shared_ptr<ForgejoCommenter> withToken(const std::string&) const override {
    return std::make_shared<CountingCommenter>();
  }
  std::atomic<int> posted = 0;
};

inline std::unique_ptr<dispatcher::Dispatcher> makeDispatcher(
    std::vector<dispatcher::SlotConfig> slots, std::string matrixBotToken = "",
    std::string stateFile = "") {
  dispatcher::Dispatcher::Options options;
  options.selfUrl = "http://127.0.0.1:18081";
  options.matrixBotToken = std::move(matrixBotToken);
  options.slots = std::move(slots);
  options.commenter = std::make_shared<CountingCommenter>();
  options.stateFile = std::move(stateFile);
  return std::make_unique<dispatcher::Dispatcher>(std::move(options));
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
