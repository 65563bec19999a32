/*
 * Builds a command's help as plain strings, holding no state between calls. A description goes in
 * front of the usage text, which lists call forms, subcommands and two flag tables, local flags
 * first and inherited ones after. Each table is padded on its own, so their help columns may
 * differ. The type and default formatters also feed the man pages, so a change to their wording
 * shows up in both outputs.
 */
#include "cli/help.h"

#include <algorithm>
#include <string_view>

#include "core/text.h"

namespace ostik::cli {

namespace {

// Zero values are the natural absence of a default and are not shown.
std::string defaultSuffix(const Flag& flag) {
  std::string shown = flagDefault(flag);
  return shown.empty() ? "" : " (default " + shown + ")";
}

std::string trimTrailingSpace(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

std::string useLine(const Command& command) {
  // The usage string already begins with the command's own name, so only the parent's path goes in
  // front; the root has no parent and stands alone.
  std::string line =
      command.parent() ? command.parent()->path() + " " + command.usage() : command.usage();
  return line + " [flags]";  // every command has at least --help
}

}  // namespace

std::string flagTypeName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kString:
      return "string";
    case FlagKind::kInt:
    case FlagKind::kInt64:
      return "int";
    case FlagKind::kBool:
      // An empty name makes flagTable add no type word, matching the parser, which takes no
      // separate value for a boolean.
      return "";
    case FlagKind::kStringList:
      return "stringArray";
  }
  return "";
}

std::string flagDefault(const Flag& flag) {
  switch (flag.kind) {
    case FlagKind::kString:
      return flag.defaultString.empty() ? "" : text::quote(flag.defaultString);
    case FlagKind::kInt:
    case FlagKind::kInt64:
      return flag.defaultInt == 0 ? "" : std::to_string(flag.defaultInt);
    case FlagKind::kBool:
      return flag.defaultBool ? "true" : "";
    case FlagKind::kStringList:
      return "";
  }
  return "";
}

std::string flagTable(const std::vector<Flag>& flags) {
  std::vector<std::string> names;
  size_t width = 0;
  for (const auto& flag : flags) {
    // Six spaces stand in for "  -h, ", so the long names line up.
    std::string left = flag.name == "help" ? "  -h, --help" : "      --" + flag.name;
    std::string type = flagTypeName(flag.kind);
    if (!type.empty()) left += " " + type;
    width = std::max(width, left.size());
    names.push_back(std::move(left));
  }
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    // With "  -h, --help" (12) and "      --port int" (16), width is 16: help gets 7 spaces, port
    // 3, and both texts start at column 19.
    out += names[i] + std::string(width - names[i].size() + 3, ' ');
    // Continuation lines of a multi-line help stay in the help column.
    std::string help = flags[i].help + defaultSuffix(flags[i]);
    for (char c : help) {
      out += c;
      if (c == '\n') out += std::string(width + 3, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string usageText(const Command& command) {
  std::string out = "Usage:\n";
  if (!command.isGroup()) out += "  " + useLine(command) + "\n";
  const bool hasChildren = !command.children().empty();
  if (hasChildren) out += "  " + command.path() + " [command]\n";
  // A group without subcommands matches neither line above, so this keeps "Usage:" from being left
  // empty.
  if (command.isGroup() && !hasChildren) out += "  " + useLine(command) + "\n";

  if (hasChildren) {
    out += "\nAvailable Commands:\n";
    auto children = command.sortedChildren();
    size_t width = 0;
    for (const auto* child : children) width = std::max(width, child->name().size());
    for (const auto* child : children)
      out += "  " + text::padRight(child->name(), width) + "   " + child->shortHelp() + "\n";
  }

  out += "\nFlags:\n" + flagTable(command.localFlags());
  auto inherited = command.inheritedFlags();
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + flagTable(inherited);

  if (hasChildren)
    out +=
        "\nUse \"" + command.path() + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string helpText(const Command& command) {
  // Trimming first ensures exactly one empty line before "Usage:", however the text ends.
  std::string about = trimTrailingSpace(command.longHelpText().empty() ? command.shortHelp()
                                                                       : command.longHelpText());
  std::string out;
  if (!about.empty()) out += about + "\n\n";
  return out + usageText(command);
}

}  // namespace ostik::cli
