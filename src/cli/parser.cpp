// The command-line parser.
//
// We keep our own small parser instead of a library: the command line is a
// public interface whose details are fixed byte for byte (the texts of
// argument and flag errors, the root's "unknown command" with suggestions
// while groups below it show their help, the last of repeated single values
// winning, integers in 0x/0o/0b/leading-0 forms with overflow detection,
// list flags never split at commas, -<digit> words as positionals). CLI11,
// the library at hand, gets several of these differently and would have
// needed most of its behaviour overridden; the whole parser is a few hundred
// lines.
#include "cli/parser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "cli/help.h"
#include "core/text.h"

namespace ostik::cli {

// ---------------------------------------------------------------------------
// Values

namespace {

Error syntaxError(std::string_view text) {
  return Error(fmt::format("parsing {}: invalid syntax", text::quote(text)));
}

Error rangeError(std::string_view text) {
  return Error(fmt::format("parsing {}: value out of range", text::quote(text)));
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

Result<int64_t> parseInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return syntaxError(text);

  // Characters are checked in order, so an overflow before a bad character
  // reports the overflow.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return syntaxError(text);
    if (value > (limit - d) / base) return rangeError(text);
    value = value * base + d;
  }
  if (negative)
    return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

Result<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return syntaxError(text);
}

namespace {

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> suggestionsFor(const Command& parent, std::string_view typed) {
  std::vector<std::string> names;
  const std::string lowered = text::toLowerAscii(typed);
  for (const auto& child : parent.children())
    if (editDistance(lowered, text::toLowerAscii(child->name())) <= 2)
      names.push_back(child->name());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Flag values of one run

namespace {

struct FlagValue {
  Flag flag;
  std::string str;
  int64_t integer = 0;
  bool boolean = false;
  std::vector<std::string> list;
  bool changed = false;
};

FlagValue initialValue(const Flag& flag) {
  FlagValue v;
  v.flag = flag;
  v.str = flag.defaultString;
  v.integer = flag.defaultInt;
  v.boolean = flag.defaultBool;
  return v;
}

using FlagValues = std::map<std::string, FlagValue, std::less<>>;

FlagValues initialValues(const Command& command) {
  FlagValues values;
  for (const auto& f : command.localFlags()) values.emplace(f.name, initialValue(f));
  for (const auto& f : command.inheritedFlags()) values.emplace(f.name, initialValue(f));
  return values;
}

// `shown` is how the user named the flag ("--port", "-h").
Status assign(FlagValue& v, std::string_view shown, const std::string& value) {
  auto invalid = [&](const Error& cause) {
    return Error(fmt::format("invalid argument {} for {} flag: {}", text::quote(value),
                             text::quote(shown), cause.message()),
                 cause);
  };
  switch (v.flag.kind) {
    case FlagKind::kString:
      v.str = value;
      break;
    case FlagKind::kInt:
    case FlagKind::kInt64: {
      auto n = parseInteger(value);
      if (!n) return invalid(n.error());
      v.integer = *n;
      break;
    }
    case FlagKind::kBool: {
      auto b = parseBool(value);
      if (!b) return invalid(b.error());
      v.boolean = *b;
      break;
    }
    case FlagKind::kStringList:
      v.list.push_back(value);
      break;
  }
  v.changed = true;
  return {};
}

// Flags the command line left empty take their environment variable's value.
void applyEnvironment(FlagValues& values) {
  for (auto& [name, value] : values) {
    if (value.flag.env.empty()) continue;
    const char* env = std::getenv(value.flag.env.c_str());
    if (env == nullptr || *env == '\0') continue;
    if (value.flag.kind == FlagKind::kString && value.str.empty()) value.str = env;
    if (value.flag.kind == FlagKind::kStringList && value.list.empty())
      value.list = text::fields(env);
  }
}

class RunContext : public Context {
 public:
  RunContext(const Command& command, std::vector<std::string> args, FlagValues values,
             std::ostream& out, std::ostream& err)
      : command_(command),
        args_(std::move(args)),
        values_(std::move(values)),
        out_(out),
        err_(err) {}

  const Command& command() const override { return command_; }
  const std::vector<std::string>& args() const override { return args_; }

  const std::string& str(std::string_view name) const override {
    return get(name, {FlagKind::kString}).str;
  }
  int64_t integer(std::string_view name) const override {
    return get(name, {FlagKind::kInt, FlagKind::kInt64}).integer;
  }
  bool boolean(std::string_view name) const override {
    return get(name, {FlagKind::kBool}).boolean;
  }
  const std::vector<std::string>& list(std::string_view name) const override {
    return get(name, {FlagKind::kStringList}).list;
  }
  bool changed(std::string_view name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) misuse(name, "has no such flag");
    return it->second.changed;
  }

  std::ostream& out() override { return out_; }
  std::ostream& err() override { return err_; }

 private:
  [[noreturn]] void misuse(std::string_view name, const char* what) const {
    std::fprintf(stderr, "ostik: %s %s --%.*s\n", command_.path().c_str(), what,
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }

  const FlagValue& get(std::string_view name, std::initializer_list<FlagKind> kinds) const {
    auto it = values_.find(name);
    if (it == values_.end()) misuse(name, "has no such flag");
    if (std::find(kinds.begin(), kinds.end(), it->second.flag.kind) == kinds.end())
      misuse(name, "reads the wrong kind of flag");
    return it->second;
  }

  const Command& command_;
  std::vector<std::string> args_;
  FlagValues values_;
  std::ostream& out_;
  std::ostream& err_;
};

// ---------------------------------------------------------------------------
// Finding the command

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "-3" and "-" are ordinary words, so negative numbers reach actions.
bool looksLikeFlag(const std::string& word) {
  return word.size() >= 2 && word[0] == '-' && !isDigit(word[1]);
}

bool descendantHasBoolFlag(const Command& command, std::string_view name) {
  for (const auto& child : command.children()) {
    for (const auto& f : child->flags())
      if (f.name == name && f.kind == FlagKind::kBool) return true;
    if (descendantHasBoolFlag(*child, name)) return true;
  }
  return false;
}

// While the command is still being looked for, a flag's value must not be
// mistaken for a command name. A flag this command does not know may belong
// to a subcommand further down; it takes a value unless it is boolean there.
bool takesSeparateValue(const Command& command, const std::string& word) {
  if (word.rfind("--", 0) != 0 || word.find('=') != std::string::npos) return false;
  std::string_view name = std::string_view(word).substr(2);
  if (auto flag = command.findFlag(name)) return flag->kind != FlagKind::kBool;
  return !descendantHasBoolFlag(command, name);
}

// Index of the first word that is neither a flag nor a flag's value, or -1.
// "--" ends the search: what follows is never a command name.
int firstPlainWord(const Command& command, const std::vector<std::string>& args,
                   const std::vector<bool>& used) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (used[i]) continue;
    const std::string& word = args[i];
    if (word == "--") return -1;
    if (!looksLikeFlag(word)) return static_cast<int>(i);
    if (takesSeparateValue(command, word)) {
      // Skip the value (the next word not already taken as a command name).
      for (++i; i < args.size() && used[i]; ++i) {
      }
    }
  }
  return -1;
}

struct Found {
  const Command* command;
  std::vector<std::string> rest;  // the arguments minus the command names
  int strayWord = -1;             // index in rest of the first plain word left over
};

Found findCommand(const Command& root, const std::vector<std::string>& args) {
  std::vector<bool> used(args.size(), false);
  const Command* command = &root;
  int word = -1;
  while ((word = firstPlainWord(*command, args, used)) >= 0) {
    const Command* child = command->find(args[word]);
    if (!child) break;
    used[word] = true;
    command = child;
  }
  Found found{command, {}, -1};
  for (size_t i = 0; i < args.size(); ++i) {
    if (used[i]) continue;
    if (static_cast<int>(i) == word) found.strayWord = static_cast<int>(found.rest.size());
    found.rest.push_back(args[i]);
  }
  return found;
}

// ---------------------------------------------------------------------------
// Parsing the flags of the found command

struct Parsed {
  FlagValues values;
  std::vector<std::string> positionals;
};

Status parseShortWord(FlagValues& values, const std::string& word) {
  // The only one-letter flag is -h; "-h=false" is accepted like --help=false.
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] != 'h')
      return Error(fmt::format("unknown shorthand flag: '{}' in {}", word[i], word));
    FlagValue& help = values.at("help");
    if (i + 1 < word.size() && word[i + 1] == '=') return assign(help, "-h", word.substr(i + 2));
    help.boolean = true;
    help.changed = true;
  }
  return {};
}

Result<Parsed> parseFlags(const Command& command, const std::vector<std::string>& words) {
  Parsed parsed{initialValues(command), {}};
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      parsed.positionals.insert(parsed.positionals.end(), words.begin() + i + 1, words.end());
      break;
    }
    if (!looksLikeFlag(word)) {
      parsed.positionals.push_back(word);
      continue;
    }
    if (word[1] != '-') {
      if (auto st = parseShortWord(parsed.values, word); !st) return std::move(st).error();
      continue;
    }
    std::string body = word.substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return Error(fmt::format("bad flag syntax: {}", word));
    auto eq = body.find('=');
    std::string name = body.substr(0, eq);
    auto it = parsed.values.find(name);
    if (it == parsed.values.end()) return Error(fmt::format("unknown flag: --{}", name));
    FlagValue& value = it->second;
    const std::string shown = "--" + name;
    Status st;
    if (eq != std::string::npos) {
      st = assign(value, shown, body.substr(eq + 1));
    } else if (value.flag.kind == FlagKind::kBool) {
      st = assign(value, shown, "true");
    } else if (i + 1 < words.size()) {
      st = assign(value, shown, words[++i]);
    } else {
      return Error(fmt::format("flag needs an argument: {}", shown));
    }
    if (!st) return std::move(st).error();
  }
  return parsed;
}

Status checkArgs(const Command& command, const std::vector<std::string>& args) {
  const Args& rule = command.argsRule();
  const int count = static_cast<int>(args.size());
  switch (rule.kind) {
    case Args::Kind::kAny:
      return {};
    case Args::Kind::kExactly:
      if (count != rule.min)
        return Error(fmt::format("accepts {} arg(s), received {}", rule.min, count));
      return {};
    case Args::Kind::kBetween:
      if (count < rule.min || count > rule.max)
        return Error(fmt::format("accepts between {} and {} arg(s), received {}", rule.min,
                                 rule.max, count));
      return {};
    case Args::Kind::kNone:
      if (count > 0)
        return Error(fmt::format("unknown command {} for {}", text::quote(args[0]),
                                 text::quote(command.path())));
      return {};
  }
  return {};
}

Status fail(const Command& command, Error error, std::ostream& err) {
  err << "Error: " << error.message() << "\n" << usageText(command) << "\n";
  return error;
}

}  // namespace

Status execute(const Command& root, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  Found found = findCommand(root, args);
  const Command& command = *found.command;

  // Only the root rejects a word that names none of its subcommands; a group
  // further down shows its help instead, and a leaf takes it as an argument.
  if (&command == &root && found.strayWord >= 0 && !command.children().empty() &&
      command.argsRule().kind == Args::Kind::kAny) {
    const std::string& word = found.rest[found.strayWord];
    std::string message =
        fmt::format("unknown command {} for {}", text::quote(word), text::quote(command.path()));
    auto suggestions = suggestionsFor(command, word);
    if (!suggestions.empty()) {
      message += "\n\nDid you mean this?\n";
      for (const auto& name : suggestions) message += "\t" + name + "\n";
    }
    err << "Error: " << message << "\n"
        << "Run '" << command.path() << " --help' for usage.\n";
    return Error(message);
  }

  auto parsed = parseFlags(command, found.rest);
  if (!parsed) return fail(command, std::move(parsed).error(), err);

  if (parsed->values.at("help").boolean || command.isGroup()) {
    out << helpText(command);
    return {};
  }
  if (auto st = checkArgs(command, parsed->positionals); !st)
    return fail(command, std::move(st).error(), err);

  applyEnvironment(parsed->values);
  RunContext context(command, std::move(parsed->positionals), std::move(parsed->values), out, err);
  Status result = command.actionFn()(context);
  if (!result) return fail(command, std::move(result).error(), err);
  return {};
}

}  // namespace ostik::cli
