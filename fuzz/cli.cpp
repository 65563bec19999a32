// The command-line parser over arbitrary argument vectors (the input split
// at NUL bytes), against the program's whole command tree. Every action of
// the command families is replaced by one that checks what the parser hands
// over: the positional-argument rule holds, every flag reads as its kind,
// an unset flag has its default, and each value came from the command line.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_tree.h"
#include "cli/command.h"
#include "support.h"

using namespace ostik;

namespace {

// The words of the command line being parsed, for the checking action.
std::vector<std::string> gWords;

bool fromCommandLine(const std::string& value) {
  return std::any_of(gWords.begin(), gWords.end(), [&](const std::string& word) {
    return word == value || word.ends_with("=" + value);
  });
}

Status checkContext(cli::Context& ctx) {
  const cli::Command& command = ctx.command();
  const cli::Args& rule = command.argsRule();
  const auto count = static_cast<int>(ctx.args().size());
  switch (rule.kind) {
    case cli::Args::Kind::kAny:
      break;
    case cli::Args::Kind::kNone:
      FUZZ_CHECK(count == 0, command.path());
      break;
    case cli::Args::Kind::kExactly:
    case cli::Args::Kind::kBetween:
      FUZZ_CHECK(count >= rule.min && count <= rule.max, command.path());
      break;
  }
  for (const std::string& arg : ctx.args()) FUZZ_CHECK(fromCommandLine(arg), arg);

  std::vector<cli::Flag> flags = command.localFlags();
  for (cli::Flag& flag : command.inheritedFlags()) flags.push_back(std::move(flag));
  for (const cli::Flag& flag : flags) {
    const bool changed = ctx.changed(flag.name);
    switch (flag.kind) {
      case cli::FlagKind::kString: {
        const std::string& value = ctx.str(flag.name);
        FUZZ_CHECK(changed ? fromCommandLine(value) : value == flag.defaultString, flag.name);
        break;
      }
      case cli::FlagKind::kInt:
      case cli::FlagKind::kInt64: {
        const int64_t value = ctx.integer(flag.name);
        if (!changed) FUZZ_CHECK(value == flag.defaultInt, flag.name);
        break;
      }
      case cli::FlagKind::kBool: {
        const bool value = ctx.boolean(flag.name);
        if (!changed) FUZZ_CHECK(value == flag.defaultBool, flag.name);
        break;
      }
      case cli::FlagKind::kStringList:
        for (const std::string& item : ctx.list(flag.name)) FUZZ_CHECK(fromCommandLine(item), item);
        if (!changed) FUZZ_CHECK(ctx.list(flag.name).empty(), flag.name);
        break;
    }
  }
  return {};
}

// The families' actions would reach the network; help and completion only
// write text, so they run as they are.
void replaceActions(cli::Command& command) {
  if (command.parent() != nullptr && command.parent()->parent() == nullptr &&
      (command.name() == "help" || command.name() == "completion")) {
    return;
  }
  if (!command.isGroup()) command.action(checkContext);
  for (const auto& child : command.children()) replaceActions(*child);
}

std::unique_ptr<cli::Command> buildTree() {
  std::unique_ptr<cli::Command> root = app::commandTree();
  replaceActions(*root);
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::unique_ptr<cli::Command> kRoot = buildTree();
  gWords = size == 0 ? std::vector<std::string>{} : fuzz::split(fuzz::asText(data, size), '\0');
  if (gWords.size() > 64) return 0;
  std::ostringstream out, err;
  Status status = cli::execute(*kRoot, gWords, out, err);
  // A refused command line says why, on the error stream.
  if (!status) FUZZ_CHECK(!status.error().message().empty(), err.str());
  return 0;
}
