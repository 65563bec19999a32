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

// Runs one request through the dispatcher's route table as the server does:
// the quick half first; a request it leaves must be untouched, and then runs
// through the whole handler, which reads the body anew.
inline ServerResponse serve(dispatcher::Dispatcher& d, const std::string& method,
                            const std::string& path, std::string body) {
  const Router routes = d.router();
  testing::MemoryRequest quick = jsonRequest(method, path, body);
  ServerResponse response;
  if (routes.answerQuickly(quick, response)) return response;
  FUZZ_CHECK(response.status == 200 && response.body.empty() && response.headers.empty(),
             "a request left to a worker had its answer begun");
  testing::MemoryRequest request = jsonRequest(method, path, std::move(body));
  routes(request, response);
  return response;
}

}  // namespace ostik::fuzz
