// `ostik dispatcher status`: what every slot of the local dispatcher is
// doing and what waits, from its /slots and /queue answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/json.h"
#include "core/time.h"
#include "dispatcher/dispatcher.h"

namespace ostik::dispatcher {

// One slot of a /slots answer.
struct SlotsAnswerSlot {
  struct Config {
    std::string name;
    std::string url;
    static const json::Record<Config>& jsonRecord();
  };
  Config config;
  std::string status;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  Timestamp assignedAt;
  int64_t openedPr = 0;
  bool lost = false;  // a member only while true

  static const json::Record<SlotsAnswerSlot>& jsonRecord();
};

// A /slots answer: slots by name.
struct SlotsAnswer {
  int64_t queueLength = 0;
  std::map<std::string, SlotsAnswerSlot> slots;

  static const json::Record<SlotsAnswer>& jsonRecord();
};

// The table the command prints: one aligned line per slot (ages counted up
// to `now`; a lost slot's status is "lost"), a warning line per lost slot
// and per slot busy for longer than `busyWarnAfter`, then one line per
// queued request, oldest first, and a last line for the `rest` that /queue
// left out. Texts from events are shown on one line with control characters
// blanked out.
std::string formatStatusTable(const SlotsAnswer& slots, const std::vector<QueuedWork>& queue,
                              const Timestamp& now, std::size_t rest = 0,
                              std::chrono::milliseconds busyWarnAfter = std::chrono::hours(8));

// The protections part of the command's output, from a /protections answer.
std::string formatProtections(const json::Value& answer);

// Adds `status` to the dispatcher group.
void registerStatusCommand(cli::Command& group, int defaultPort);

}  // namespace ostik::dispatcher
