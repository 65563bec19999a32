/*
 * Implements the builder and the lookups of the command tree. A command owns its children and each
 * child points back to its parent; paths, the root and inherited flags are worked out from those
 * links at every call, so later declarations are seen without any refresh. Setters return the
 * command itself, but group, command and add return the new child, so the calls chained after them
 * configure the child.
 */
#include "cli/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ostik::cli {

namespace {

// Mistakes in declaring the tree are programming errors that every run would
// hit at start-up, so they stop the program at once with a clear message.
[[noreturn]] void declarationError(const std::string& message) {
  std::fprintf(stderr, "ostik: command tree: %s\n", message.c_str());
  std::abort();
}

// "opened-pr <pr>" gives "opened-pr", and a usage line without a space is returned whole. An empty
// line or one that starts with a space gives an empty name, which the constructor rejects.
std::string firstWord(const std::string& usage) {
  auto end = usage.find(' ');
  return end == std::string::npos ? usage : usage.substr(0, end);
}

void sortByName(std::vector<Flag>& flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag& a, const Flag& b) { return a.name < b.name; });
}

}  // namespace

// Members are initialized in the order the class declares them, so name_ is taken from usage
// before usage is moved into usage_. Declaring usage_ first would leave firstWord a moved-from
// string.
Command::Command(std::string usage, std::string shortHelp)
    : name_(firstWord(usage)), usage_(std::move(usage)), shortHelp_(std::move(shortHelp)) {
  if (name_.empty()) declarationError("a command needs a name");
}

Command& Command::group(std::string usage, std::string shortHelp) {
  return add(std::make_unique<Command>(std::move(usage), std::move(shortHelp)));
}

Command& Command::command(std::string usage, std::string shortHelp) {
  return add(std::make_unique<Command>(std::move(usage), std::move(shortHelp)));
}

// Takes ownership of a child, which must not be null. Names need to be unique among siblings only.
// The returned reference outlives later additions, because the vector holds pointers and its
// growth does not move the commands themselves.
Command& Command::add(std::unique_ptr<Command> child) {
  if (find(child->name())) declarationError("two commands named " + path() + " " + child->name());
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::longHelp(std::string text) {
  longHelp_ = std::move(text);
  return *this;
}

Command& Command::manNotes(std::string text) {
  manNotes_ = std::move(text);
  return *this;
}

Command& Command::args(Args rule) {
  args_ = rule;
  return *this;
}

Command& Command::action(Action action) {
  action_ = std::move(action);
  return *this;
}

namespace {

// Leaves all three defaults at their empty, zero or false values; the caller then sets the one
// that belongs to the kind.
Flag makeFlag(std::string name, FlagKind kind, std::string help) {
  Flag flag;
  flag.name = std::move(name);
  flag.kind = kind;
  flag.help = std::move(help);
  return flag;
}

// Shared by the flag declarations below; rejects names the parser could not
// tell apart from something else on the command line.
void addFlag(std::vector<Flag>& flags, const std::string& owner, Flag flag) {
  if (flag.name.empty() || flag.name[0] == '-' || flag.name.find('=') != std::string::npos)
    declarationError("bad flag name \"" + flag.name + "\" on " + owner);
  if (flag.name == "help") declarationError("--help is built in (" + owner + ")");
  // Compares with the flags of the same command only. An ancestor may have a flag of the same
  // name, which this one then shadows.
  for (const auto& existing : flags)
    if (existing.name == flag.name) declarationError("two flags --" + flag.name + " on " + owner);
  flags.push_back(std::move(flag));
}

}  // namespace

Command& Command::flagString(std::string name, std::string defaultValue, std::string help) {
  Flag flag = makeFlag(std::move(name), FlagKind::kString, std::move(help));
  flag.defaultString = std::move(defaultValue);
  addFlag(flags_, path(), std::move(flag));
  return *this;
}

Command& Command::flagInt(std::string name, int64_t defaultValue, std::string help) {
  Flag flag = makeFlag(std::move(name), FlagKind::kInt, std::move(help));
  flag.defaultInt = defaultValue;
  addFlag(flags_, path(), std::move(flag));
  return *this;
}

Command& Command::flagInt64(std::string name, int64_t defaultValue, std::string help) {
  Flag flag = makeFlag(std::move(name), FlagKind::kInt64, std::move(help));
  flag.defaultInt = defaultValue;
  addFlag(flags_, path(), std::move(flag));
  return *this;
}

Command& Command::flagBool(std::string name, bool defaultValue, std::string help) {
  Flag flag = makeFlag(std::move(name), FlagKind::kBool, std::move(help));
  flag.defaultBool = defaultValue;
  addFlag(flags_, path(), std::move(flag));
  return *this;
}

Command& Command::flagList(std::string name, std::string help) {
  addFlag(flags_, path(), makeFlag(std::move(name), FlagKind::kStringList, std::move(help)));
  return *this;
}

Command& Command::persistentFlagString(std::string name, std::string defaultValue,
                                       std::string help) {
  Flag flag = makeFlag(std::move(name), FlagKind::kString, std::move(help));
  flag.defaultString = std::move(defaultValue);
  // The flag is stored with the command's other flags; this mark alone lets inheritedFlags pass it
  // to descendants.
  flag.persistent = true;
  addFlag(flags_, path(), std::move(flag));
  return *this;
}

Command& Command::fromEnv(std::string variable) {
  if (flags_.empty()) declarationError("an environment variable without a flag on " + path());
  Flag& flag = flags_.back();
  // A string flag with an empty default or a list flag is accepted. An integer flag is refused
  // even when its default is 0, since that cannot be told from a chosen default.
  const bool emptyString = flag.kind == FlagKind::kString && flag.defaultString.empty();
  if (!emptyString && flag.kind != FlagKind::kStringList)
    declarationError("--" + flag.name + " on " + path() +
                     " cannot come from the environment: only flags without a default can");
  flag.env = std::move(variable);
  return *this;
}

Command* Command::find(std::string_view name) const {
  for (const auto& child : children_)
    if (child->name() == name) return child.get();
  return nullptr;
}

std::string Command::path() const { return parent_ ? parent_->path() + " " + name_ : name_; }

const Command& Command::root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::vector<Flag> Command::localFlags() const {
  std::vector<Flag> flags = flags_;
  // Added to the returned copy only, so flags() never contains help, and addFlag can reserve the
  // name for every command.
  flags.push_back(makeFlag("help", FlagKind::kBool, "help for " + name_));
  sortByName(flags);
  return flags;
}

std::vector<Flag> Command::inheritedFlags() const {
  std::vector<Flag> flags;
  // A name is taken if this command declares it, persistent or not, or if a nearer ancestor has
  // already supplied it. Help is excluded because localFlags adds one to each command.
  auto taken = [&](const std::string& name) {
    if (name == "help") return true;
    for (const auto& f : flags_)
      if (f.name == name) return true;
    for (const auto& f : flags)
      if (f.name == name) return true;
    return false;
  };
  // Nearest ancestor first, so a closer declaration shadows a farther one.
  for (const Command* c = parent_; c; c = c->parent_)
    for (const auto& f : c->flags_)
      if (f.persistent && !taken(f.name)) flags.push_back(f);
  sortByName(flags);
  return flags;
}

// Returns a copy because both lists are temporaries built for this call; a pointer into them would
// dangle.
std::optional<Flag> Command::findFlag(std::string_view name) const {
  for (const auto& f : localFlags())
    if (f.name == name) return f;
  for (const auto& f : inheritedFlags())
    if (f.name == name) return f;
  return std::nullopt;
}

// Sorts borrowed pointers, so children_ keeps its declaration order. They are valid as long as
// this command and its children exist.
std::vector<const Command*> Command::sortedChildren() const {
  std::vector<const Command*> sorted;
  for (const auto& child : children_) sorted.push_back(child.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return sorted;
}

}  // namespace ostik::cli
