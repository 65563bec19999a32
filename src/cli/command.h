// The command tree.
//
// Each command family declares its commands with this builder:
//
//   void registerAgentCommands(cli::Command& root) {
//     auto& agent = root.group("agent", "Agent session utilities (...)");
//     agent.command("opened-pr <pr>", "Tell the dispatcher which PR this slot just opened")
//         .longHelp("...")
//         .args(cli::Args::exactly(1))
//         .flagString("slot", "", "slot name (default: auto-detected from worktree path)")
//         .action([](cli::Context& ctx) -> Status { ... ctx.str("slot") ... });
//   }
//
// The first word of a usage line is the command's name. A command without an
// action is a group: running it prints its help.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ostik::cli {

// Positional-argument rule of a leaf.
struct Args {
  enum class Kind { kAny, kExactly, kBetween, kNone };
  Kind kind = Kind::kAny;
  int min = 0;
  int max = 0;

  static Args any() { return {}; }
  static Args exactly(int n) { return {Kind::kExactly, n, n}; }
  static Args between(int min, int max) { return {Kind::kBetween, min, max}; }
  static Args none() { return {Kind::kNone, 0, 0}; }
};

enum class FlagKind { kString, kInt, kInt64, kBool, kStringList };

struct Flag {
  std::string name;  // without the dashes
  FlagKind kind = FlagKind::kString;
  std::string help;
  std::string defaultString;  // String
  int64_t defaultInt = 0;     // Int, Int64
  bool defaultBool = false;   // Bool
  bool persistent = false;    // inherited by every subcommand
  // The environment variable that supplies the value when the command line
  // leaves the flag empty (String and StringList flags with no default); a
  // list takes the variable's words, split at white space.
  std::string env;
};

class Command;

// What an action receives: its positional arguments, its flag values (local
// and inherited) and the streams to write to.
class Context {
 public:
  virtual ~Context() = default;

  virtual const Command& command() const = 0;
  virtual const std::vector<std::string>& args() const = 0;

  // Flag values by name; asking for a flag the command does not have, or
  // with the wrong kind, is a programming error and aborts.
  virtual const std::string& str(std::string_view name) const = 0;
  virtual int64_t integer(std::string_view name) const = 0;  // Int and Int64
  virtual bool boolean(std::string_view name) const = 0;
  virtual const std::vector<std::string>& list(std::string_view name) const = 0;
  // True when the flag appeared on the command line, whatever its value.
  virtual bool changed(std::string_view name) const = 0;

  virtual std::ostream& out() = 0;
  virtual std::ostream& err() = 0;
};

using Action = std::function<Status(Context&)>;

class Command {
 public:
  Command(std::string usage, std::string shortHelp);

  // Adds a child and returns it (for chaining on the child).
  Command& group(std::string usage, std::string shortHelp);
  Command& command(std::string usage, std::string shortHelp);
  Command& add(std::unique_ptr<Command> child);

  Command& longHelp(std::string text);
  // Text for the NOTES section of the command's manual page only (the help
  // output leaves it out): what an operator of the installed command must
  // know beyond its help. Formatted like the long help.
  Command& manNotes(std::string text);
  Command& args(Args rule);
  Command& action(Action action);

  Command& flagString(std::string name, std::string defaultValue, std::string help);
  Command& flagInt(std::string name, int64_t defaultValue, std::string help);
  Command& flagInt64(std::string name, int64_t defaultValue, std::string help);
  Command& flagBool(std::string name, bool defaultValue, std::string help);
  Command& flagList(std::string name, std::string help);
  Command& persistentFlagString(std::string name, std::string defaultValue, std::string help);
  // Gives the flag declared last an environment variable (see Flag::env).
  Command& fromEnv(std::string variable);

  const std::string& name() const { return name_; }
  const std::string& usage() const { return usage_; }
  const std::string& shortHelp() const { return shortHelp_; }
  const std::string& longHelpText() const { return longHelp_; }
  const std::string& manNotesText() const { return manNotes_; }
  const Args& argsRule() const { return args_; }
  const Action& actionFn() const { return action_; }
  bool isGroup() const { return !action_; }
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  // The children in name order, as help and manual pages list them.
  std::vector<const Command*> sortedChildren() const;
  const std::vector<Flag>& flags() const { return flags_; }

  // The child with that name, or nullptr.
  Command* find(std::string_view name) const;
  // "ostik agent opened-pr"
  std::string path() const;
  const Command& root() const;

  // The flags a command line may give this command, each sorted by name:
  // its own flags plus the built-in --help ("help for <name>"), and the
  // persistent flags of its ancestors that it does not shadow.
  std::vector<Flag> localFlags() const;
  std::vector<Flag> inheritedFlags() const;
  // A flag of either list by name, or nullptr.
  std::optional<Flag> findFlag(std::string_view name) const;

 private:
  std::string name_;
  std::string usage_;
  std::string shortHelp_;
  std::string longHelp_;
  std::string manNotes_;
  Args args_;
  Action action_;
  std::vector<Flag> flags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

// Parses `args` (without the program name) against the tree under `root`,
// runs the chosen action or prints help, and reports failures on `err` as
// "Error: <text>", then the usage text. Returns the action's error (or the
// parsing error) so the entry point can print it once more and exit 1.
// Defined in cli/parser.cpp.
Status execute(const Command& root, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

}  // namespace ostik::cli
