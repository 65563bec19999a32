/*
 * Drives a command-line parser from end to end: argument lists go into execute() on a small
 * command tree, and the status, both output streams and what the action saw are compared with
 * expectations. The fixture owns the tree, and all its leaf commands share one recording action
 * that stores its view in seen_. run() clears that record, executes and packs the results into an
 * Outcome, so a test can also tell that no action ran. Two tests at the end do without the
 * fixture: one calls the integer parser directly, the other builds its own tree for flags filled
 * from environment variables.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "cli/builtins.h"
#include "cli/command.h"
#include "cli/help.h"
#include "support/scoped_env.h"

namespace ostik::cli {
namespace {

// What an action saw.
struct Seen {
  // Full path from the root, joined with spaces, such as "tool agent done".
  std::string command;
  // Words left over once command names, flags and flag values are taken out, in the order typed.
  std::vector<std::string> args;
  std::map<std::string, std::string> values;  // flag name -> value as text
  std::map<std::string, bool> changed;
};

// One run as a test sees it. ok and seen are independent: an action that returns an error leaves
// seen set and ok false, while printed help gives ok true and no seen.
struct Outcome {
  bool ok = false;
  std::string message;  // the returned error's text
  std::string out, err;
  std::optional<Seen> seen;  // set when an action ran
};

// Brackets keep the word boundaries visible: {"a,b", "c"} gives "[a,b][c]", {""} gives "[]" and an
// empty list gives "". A missing word and an empty one therefore compare as different.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += "[" + s + "]";
  return out;
}

// A small tree shaped like the real one: groups, every flag kind, the
// argument rules and one persistent flag.
class ParserTest : public ::testing::Test {
 protected:
  // The action captures this and writes to a member, so the tree may only be executed while the
  // fixture lives. Each TEST_F gets a new fixture and with it a fresh tree.
  ParserTest() : root_("tool", "A test tool") {
    auto record = [this](Context& ctx) -> Status {
      Seen seen{ctx.command().path(), ctx.args(), {}, {}};
      // Walking the inherited flags as well is what records "host", declared on the codesearch
      // group, when repos or search runs. Both calls have to return the same type, or the braced
      // list would not compile.
      for (const auto& flags : {ctx.command().localFlags(), ctx.command().inheritedFlags()}) {
        for (const auto& f : flags) {
          seen.changed[f.name] = ctx.changed(f.name);
          // Each kind has to be read through the accessor for its type. Turning all of them into
          // text lets one string column hold the expected values; integers come out in decimal, so
          // "0x1F" is compared as "31".
          switch (f.kind) {
            case FlagKind::kString:
              seen.values[f.name] = ctx.str(f.name);
              break;
            case FlagKind::kInt:
            case FlagKind::kInt64:
              seen.values[f.name] = std::to_string(ctx.integer(f.name));
              break;
            case FlagKind::kBool:
              seen.values[f.name] = ctx.boolean(f.name) ? "true" : "false";
              break;
            case FlagKind::kStringList:
              seen.values[f.name] = joined(ctx.list(f.name));
              break;
          }
        }
      }
      // Stored before the check for "fail", so the record exists even when the action goes on to
      // return an error.
      seen_ = seen;
      // Lets a test make the action itself fail, to see that its error is reported the same way as
      // a parse error. The command must accept free words for this to be reached.
      if (!ctx.args().empty() && ctx.args()[0] == "fail") return Error("it failed");
      return {};
    };

    auto& agent = root_.group("agent", "Agent things");
    // The command is looked up by the first word, "opened-pr"; "<pr>" only shows in the usage
    // line. The number of words is enforced by args(), not by this text.
    agent.command("opened-pr <pr>", "Tell about a PR")
        .args(Args::exactly(1))
        .flagString("slot", "", "slot name")
        .action(record);
    // Has no args() rule, so extra words reach the action. The cases that pass "fail" and "extra"
    // depend on that.
    agent.command("done", "Signal done").action(record);

    root_.command("comment [repo] <issue>", "Post a comment")
        .args(Args::between(1, 2))
        .action(record);

    // The chain still yields the group after the flag is added, so the commands added through this
    // reference land under codesearch and inherit --host.
    auto& search = root_.group("codesearch", "Search code")
                       .persistentFlagString("host", "search.example", "search hostname");
    search.command("repos", "List repositories").args(Args::none()).action(record);
    search.command("search <query>", "Search")
        .args(Args::exactly(1))
        .flagList("repo", "restrict to this repo")
        .flagInt("matches", 5, "max matches")
        .action(record);

    // Some defaults are zero values (0, false, the empty list) and others are not ("dflt", 7,
    // true), because help prints only the latter. There is no args() rule, which leaves the
    // command free for the tests on positional words.
    root_.command("probe", "Every flag kind")
        .flagString("name", "dflt", "a string")
        .flagInt("port", 0, "an int")
        .flagInt64("big", 7, "an int64")
        .flagBool("all", false, "a bool")
        .flagBool("on", true, "a bool that is on")
        .flagList("item", "a list")
        .action(record);
  }

  // Executes one argument list against the shared tree. The record is cleared first: a run that
  // stops before its action would otherwise report what the previous run saw.
  Outcome run(const std::vector<std::string>& args) {
    seen_.reset();
    std::ostringstream out, err;
    Status st = execute(root_, args, out, err);
    Outcome r;
    r.ok = st.ok();
    if (!st) r.message = st.error().message();
    r.out = out.str();
    r.err = err.str();
    // A copy, so an Outcome keeps its values when a later run overwrites the member.
    r.seen = seen_;
    return r;
  }

  // Walks down one name at a time from the root; an empty path gives the root itself. Every name
  // must exist in the tree, since the result is dereferenced without a check.
  const Command& at(const std::vector<std::string_view>& path) {
    const Command* c = &root_;
    for (auto name : path) c = c->find(name);
    return *c;
  }

  Command root_;
  std::optional<Seen> seen_;
};

// The action records every flag of probe on each run, so a case without the flag reads its default
// and the others read the parsed value.
TEST_F(ParserTest, FlagValuesOfEveryKind) {
  struct Case {
    std::vector<std::string> args;
    std::string flag;
    std::string want;
  };
  // The prefix picks the base: "017" is octal, 1*8+7 = 15, and "0b101" is 4+1 = 5. The lowest
  // int64 has a magnitude of 2^63, one more than the highest positive value, so the range check
  // must take the sign into account. A value after "=" starts at the first equals sign, which is
  // why "--name=a=b" gives "a=b".
  const std::vector<Case> cases = {
      {{"probe"}, "name", "dflt"},
      {{"probe", "--name", "x"}, "name", "x"},
      {{"probe", "--name=x"}, "name", "x"},
      {{"probe", "--name=a=b"}, "name", "a=b"},
      {{"probe", "--name="}, "name", ""},
      {{"probe", "--name", "a", "--name", "b"}, "name", "b"},  // last wins
      {{"probe", "--name", "--port"}, "name", "--port"},       // a value may look like a flag
      {{"probe", "--port", "42"}, "port", "42"},
      {{"probe", "--port", "+42"}, "port", "42"},
      {{"probe", "--port=-7"}, "port", "-7"},
      {{"probe", "--port", "-7"}, "port", "-7"},
      {{"probe", "--port", "0x1F"}, "port", "31"},
      {{"probe", "--port", "0X1f"}, "port", "31"},
      {{"probe", "--port", "0o17"}, "port", "15"},
      {{"probe", "--port", "0O17"}, "port", "15"},
      {{"probe", "--port", "017"}, "port", "15"},
      {{"probe", "--port", "0b101"}, "port", "5"},
      {{"probe", "--port", "-0x10"}, "port", "-16"},
      {{"probe", "--port", "0"}, "port", "0"},
      {{"probe", "--port", "1", "--port", "2"}, "port", "2"},
      {{"probe"}, "big", "7"},
      {{"probe", "--big", "9223372036854775807"}, "big", "9223372036854775807"},
      {{"probe", "--big", "-9223372036854775808"}, "big", "-9223372036854775808"},
      {{"probe", "--big", "-0x8000000000000000"}, "big", "-9223372036854775808"},
      {{"probe"}, "all", "false"},
      {{"probe", "--all"}, "all", "true"},
      {{"probe", "--all=true"}, "all", "true"},
      {{"probe", "--all=T"}, "all", "true"},
      {{"probe", "--all=1"}, "all", "true"},
      {{"probe", "--all", "--all=false"}, "all", "false"},
      {{"probe"}, "on", "true"},
      {{"probe", "--on=false"}, "on", "false"},
      {{"probe", "--on=0"}, "on", "false"},
      {{"probe", "--on=FALSE"}, "on", "false"},
      {{"probe"}, "item", ""},
      {{"probe", "--item", "a,b", "--item=c"}, "item", "[a,b][c]"},  // never split at commas
      {{"probe", "--item="}, "item", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Outcome r = run(c.args);
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_TRUE(r.seen);
    // operator[] creates an empty entry for a name that was not recorded, so a case that wants ""
    // must spell its flag exactly as the tree does.
    EXPECT_EQ(r.seen->values[c.flag], c.want);
    EXPECT_EQ(r.err, "");
  }
}

// Words and flags may be mixed freely; the words keep their order and flag values do not show up
// among them.
TEST_F(ParserTest, PositionalsAroundFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string wantArgs;
    std::string wantName;
  };
  // Only the first "--" is consumed: in "a -- -- b" the second one is an ordinary word, giving
  // [a][--][b]. A bool takes a value only through "=", so "--all a" leaves "a" as a word.
  const std::vector<Case> cases = {
      {{"probe", "a", "--name", "x", "b"}, "[a][b]", "x"},
      {{"probe", "--name", "x", "a", "b"}, "[a][b]", "x"},
      {{"probe", "a", "b", "--name=x"}, "[a][b]", "x"},
      {{"probe", "--", "--name", "x"}, "[--name][x]", "dflt"},  // "--" ends the flags
      {{"probe", "a", "--", "--", "b"}, "[a][--][b]", "dflt"},
      {{"probe", "-3", "-12x"}, "[-3][-12x]", "dflt"},  // -<digit> is a word, not a flag
      {{"probe", "-"}, "[-]", "dflt"},
      {{"probe", "--all", "a"}, "[a]", "dflt"},  // a bare bool takes no value
      {{"probe", ""}, "[]", "dflt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Outcome r = run(c.args);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(joined(r.seen->args), c.wantArgs);
    EXPECT_EQ(r.seen->values["name"], c.wantName);
  }
}

// The flags here are given the very values they would have anyway, so comparing a value with its
// default could not tell whether the flag was typed.
TEST_F(ParserTest, ChangedMeansPresentOnTheCommandLine) {
  Outcome r = run({"probe", "--name", "dflt", "--on=true", "--item="});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.seen->changed["name"]);  // even when given its default
  EXPECT_TRUE(r.seen->changed["on"]);
  EXPECT_TRUE(r.seen->changed["item"]);
  EXPECT_FALSE(r.seen->changed["port"]);
  EXPECT_FALSE(r.seen->changed["all"]);

  // The same holds for an inherited flag: it is typed before the subcommand's name, yet the action
  // of repos sees it as changed.
  r = run({"codesearch", "--host", "search.example", "repos"});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.seen->changed["host"]);
  r = run({"codesearch", "repos"});
  EXPECT_FALSE(r.seen->changed["host"]);
}

// A persistent flag is one value, wherever it is typed below its group. In the last case "a" is
// set before the subcommand and "b" after it, and the later one wins.
TEST_F(ParserTest, PersistentFlagsBeforeOrAfterTheSubcommand) {
  struct Case {
    std::vector<std::string> args;
    std::string wantHost;
  };
  const std::vector<Case> cases = {
      {{"codesearch", "search", "q"}, "search.example"},
      {{"codesearch", "--host", "h", "search", "q"}, "h"},
      {{"codesearch", "--host=h", "search", "q"}, "h"},
      {{"codesearch", "search", "q", "--host", "h"}, "h"},
      {{"codesearch", "search", "--host", "h", "q"}, "h"},
      {{"codesearch", "--host", "a", "search", "--host", "b", "q"}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Outcome r = run(c.args);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.seen->command, "tool codesearch search");
    EXPECT_EQ(joined(r.seen->args), "[q]");
    EXPECT_EQ(r.seen->values["host"], c.wantHost);
  }
}

// The flag comes before the command that declares it, so the search for the command has to know
// that --slot takes the next word. "done" is also a sibling command: skipping the flag but not its
// value would run the wrong action.
TEST_F(ParserTest, SubcommandFoundPastFlagsOfDeeperCommands) {
  // --slot belongs to opened-pr; its value must not be taken for a command.
  Outcome r = run({"agent", "--slot", "done", "opened-pr", "3"});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.seen->command, "tool agent opened-pr");
  EXPECT_EQ(r.seen->values["slot"], "done");
  EXPECT_EQ(joined(r.seen->args), "[3]");

  // Both occurrences of a list flag are collected in order, and a flag is still read after the
  // positional word; 0b11 is 2+1 = 3.
  r = run({"codesearch", "search", "--repo", "a", "--repo", "b", "q", "--matches", "0b11"});
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.seen->values["repo"], "[a][b]");
  EXPECT_EQ(r.seen->values["matches"], "3");
}

TEST_F(ParserTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Some rows fix which error wins. "-hx" names 'x' because h is a known shorthand, and the error
  // beats the help request. "---name" is refused for its form before any look-up. "08" fails since
  // 8 is no octal digit, and 0x10000000000000000 is 2^64, too large even without a sign.
  const std::vector<Case> cases = {
      {{"probe", "--bogus"}, "unknown flag: --bogus"},
      {{"probe", "--bogus=1"}, "unknown flag: --bogus"},
      {{"probe", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"probe", "-hx"}, "unknown shorthand flag: 'x' in -hx"},
      {{"probe", "---name"}, "bad flag syntax: ---name"},
      {{"probe", "--=x"}, "bad flag syntax: --=x"},
      {{"probe", "--name"}, "flag needs an argument: --name"},
      {{"probe", "a", "--item"}, "flag needs an argument: --item"},
      {{"probe", "--port", "abc"},
       R"(invalid argument "abc" for "--port" flag: parsing "abc": invalid syntax)"},
      {{"probe", "--port="},
       R"(invalid argument "" for "--port" flag: parsing "": invalid syntax)"},
      {{"probe", "--port", "08"},
       R"(invalid argument "08" for "--port" flag: parsing "08": invalid syntax)"},
      {{"probe", "--port", "0x"},
       R"(invalid argument "0x" for "--port" flag: parsing "0x": invalid syntax)"},
      {{"probe", "--port", "1_000"},
       R"(invalid argument "1_000" for "--port" flag: parsing "1_000": invalid syntax)"},
      {{"probe", "--port", "1.5"},
       R"(invalid argument "1.5" for "--port" flag: parsing "1.5": invalid syntax)"},
      {{"probe", "--big", "9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "--big" flag: parsing "9223372036854775808": value out of range)"},
      {{"probe", "--big", "-9223372036854775809"},
       R"(invalid argument "-9223372036854775809" for "--big" flag: parsing "-9223372036854775809": value out of range)"},
      {{"probe", "--port", "0x10000000000000000"},
       R"(invalid argument "0x10000000000000000" for "--port" flag: parsing "0x10000000000000000": value out of range)"},
      {{"probe", "--all=maybe"},
       R"(invalid argument "maybe" for "--all" flag: parsing "maybe": invalid syntax)"},
      {{"probe", "--all="}, R"(invalid argument "" for "--all" flag: parsing "": invalid syntax)"},
      {{"agent", "opened-pr"}, "accepts 1 arg(s), received 0"},
      {{"agent", "opened-pr", "1", "2"}, "accepts 1 arg(s), received 2"},
      {{"comment"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"comment", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"codesearch", "repos", "x"}, R"(unknown command "x" for "tool codesearch repos")"},
      {{"codesearch", "repos", "--", "-x"}, R"(unknown command "-x" for "tool codesearch repos")"},
      {{"agent", "done", "fail"}, "it failed"},         // an action's own error
      {{"agent", "--bogus"}, "unknown flag: --bogus"},  // a group's flags are checked too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Outcome r = run(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    // Only the first line is compared, so the messages in this table must be single lines; a
    // message with suggestions spans several and has its own test. What follows the line is usage
    // text, also checked apart.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + c.message);
    EXPECT_EQ(r.out, "");
  }
}

// The usage printed belongs to the command that failed, not to the root. Building the expectation
// with usageText() keeps this test independent of the layout.
TEST_F(ParserTest, FailurePrintsErrorLineThenTheCommandsUsage) {
  Outcome r = run({"agent", "opened-pr"});
  EXPECT_EQ(r.err,
            "Error: accepts 1 arg(s), received 0\n" + usageText(at({"agent", "opened-pr"})) + "\n");
  // The argument rule is checked before the action is called.
  EXPECT_FALSE(r.seen);

  r = run({"codesearch", "search", "--matches", "x", "q"});
  // Skips past the newline that ends the error line. A bad flag value brings up the usage of the
  // leaf, just as a wrong word count does.
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), usageText(at({"codesearch", "search"})) + "\n");
}

// An unknown word at the root prints a short hint in place of the full usage.
TEST_F(ParserTest, RootRejectsUnknownWordsWithSuggestions) {
  Outcome r = run({"bogus"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, R"(unknown command "bogus" for "tool")");
  EXPECT_EQ(r.err, "Error: unknown command \"bogus\" for \"tool\"\nRun 'tool --help' for usage.\n");

  r = run({"agnet", "x"});
  // With suggestions the message itself ends in a newline, so another one before "Run" leaves a
  // blank line in the output. Without suggestions that newline only ends the error line.
  const std::string message =
      "unknown command \"agnet\" for \"tool\"\n\nDid you mean this?\n\tagent\n";
  EXPECT_EQ(r.message, message);
  EXPECT_EQ(r.err, "Error: " + message + "\nRun 'tool --help' for usage.\n");

  // Flags before the word do not hide it.
  r = run({"-h", "bogus"});
  // An unknown word beats -h at the root, whereas "agent bogus --help" shows the group's help and
  // succeeds.
  EXPECT_EQ(r.message, R"(unknown command "bogus" for "tool")");
}

// Calls the suggestion function directly, without a run, so only the names just below the root are
// compared.
TEST_F(ParserTest, SuggestionsWithinTwoEdits) {
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  };
  // "agen" lacks one letter of "agent" and is close enough; "ag" lacks three and gets nothing. The
  // empty word is five insertions away from the shortest names.
  const std::vector<Case> cases = {
      {"agnet", {"agent"}},
      {"AGENT", {"agent"}},  // case does not count as an edit
      {"agen", {"agent"}},
      {"ag", {}},
      {"coment", {"comment"}},
      {"commnet", {"comment"}},
      {"codesearh", {"codesearch"}},
      {"prob", {"probe"}},
      {"xyz", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(suggestionsFor(root_, c.typed), c.want);
  }
}

// Help counts as success: it goes to the normal output, the error stream stays empty and no action
// runs. helpOf is the path of the command whose help is expected, empty for the root.
TEST_F(ParserTest, HelpAndGroups) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string_view> helpOf;
  };
  // In the last row "h" is the value of --host, so the group is left without a subcommand and
  // falls back to its help.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--help"}, {}},
      {{"-h"}, {}},
      {{"agent"}, {"agent"}},
      {{"agent", "bogus"}, {"agent"}},  // groups below the root show their help
      {{"agent", "bogus", "--help"}, {"agent"}},
      {{"agent", "opened-pr", "--help"}, {"agent", "opened-pr"}},  // before the argument rule
      {{"agent", "opened-pr", "-h", "1", "2"}, {"agent", "opened-pr"}},
      {{"codesearch", "search", "--help=true"}, {"codesearch", "search"}},
      {{"codesearch", "--host", "h"}, {"codesearch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Outcome r = run(c.args);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(r.seen);
    EXPECT_EQ(r.out, helpText(at(c.helpOf)));
    EXPECT_EQ(r.err, "");
  }

  // "--help=false" amounts to not asking for help, so the action runs.
  Outcome r = run({"agent", "done", "--help=false", "extra"});  // leaves ignore extra words
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(joined(r.seen->args), "[extra]");
}

// Pins the exact text once, so that other tests can compare against helpText() itself. Flags are
// sorted by name with the automatic --help among them, string defaults are quoted, zero defaults
// are left out, and bools show no type word.
TEST_F(ParserTest, HelpTextLayout) {
  const std::string probe = helpText(at({"probe"}));
  EXPECT_EQ(probe,
            "Every flag kind\n"
            "\n"
            "Usage:\n"
            "  tool probe [flags]\n"
            "\n"
            "Flags:\n"
            "      --all                a bool\n"
            "      --big int            an int64 (default 7)\n"
            "  -h, --help               help for probe\n"
            "      --item stringArray   a list\n"
            "      --name string        a string (default \"dflt\")\n"
            "      --on                 a bool that is on (default true)\n"
            "      --port int           an int\n");

  // Descriptions line up three spaces after the longest name: "search" has six letters, so "repos"
  // with five is followed by four spaces.
  const std::string search = helpText(at({"codesearch"}));
  EXPECT_NE(search.find("Usage:\n  tool codesearch [command]\n"), std::string::npos) << search;
  EXPECT_NE(search.find("Available Commands:\n  repos    List repositories\n  search   Search\n"),
            std::string::npos)
      << search;
  EXPECT_NE(search.find("Use \"tool codesearch [command] --help\""), std::string::npos);

  // A leaf lists the flags it inherits under a heading of their own, apart from the ones it
  // declares.
  const std::string leaf = usageText(at({"codesearch", "search"}));
  EXPECT_NE(leaf.find("  tool codesearch search <query> [flags]\n"), std::string::npos) << leaf;
  EXPECT_NE(
      leaf.find(
          "Global Flags:\n      --host string   search hostname (default \"search.example\")\n"),
      std::string::npos)
      << leaf;
}

TEST_F(ParserTest, RootHelpListsCommandsSortedWithBuiltins) {
  // Affects this test's tree only, as the fixture is rebuilt for each test. It supplies the
  // "completion" and "help" entries expected below.
  addBuiltinCommands(root_);
  Outcome r = run({});
  const std::string& out = r.out;
  std::vector<size_t> positions;
  for (std::string name : {"agent", "codesearch", "comment", "completion", "help", "probe"}) {
    // The newline and indent in front and the space behind make the match a list entry; a bare
    // "help" would also be found inside "--help".
    positions.push_back(out.find("\n  " + name + " "));
    EXPECT_NE(positions.back(), std::string::npos) << name << " in\n" << out;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << out;

  // The help command prints the same text as --help on the command it names.
  r = run({"help", "codesearch", "search"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, helpText(at({"codesearch", "search"})));
  r = run({"help", "nothing"});
  // An unknown topic is still a success, and its notice goes to the normal output.
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Unknown help topic \"nothing\"");
}

// Tests the conversion on its own. Its error text is the inner part that the parser wraps in
// "invalid argument ... for ... flag" when a flag value is bad.
TEST(ParseInteger, ValuesAndErrors) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // nullopt: an error
    std::string error;
  };
  // "010" is octal and gives 8. Just one sign is accepted, and leading blanks are refused. Twenty
  // nines overflow before the trailing "x" is reached, so that row reports the range and not the
  // syntax.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"10", 10, ""},
      {"010", 8, ""},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max(), ""},
      {"-0b1", -1, ""},
      {"0b2", std::nullopt, "parsing \"0b2\": invalid syntax"},
      {"0o8", std::nullopt, "parsing \"0o8\": invalid syntax"},
      {"+-1", std::nullopt, "parsing \"+-1\": invalid syntax"},
      {" 1", std::nullopt, "parsing \" 1\": invalid syntax"},
      {"99999999999999999999x", std::nullopt,
       "parsing \"99999999999999999999x\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseInteger(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Flags declared with an environment variable take its value when the
// command line leaves them empty; a list takes its words.
TEST(FlagsFromEnvironment, FillOnlyWhatTheCommandLineLeftEmpty) {
  // One tree serves all the cases, so a value or changed mark left over from one execution would
  // show up in the next.
  Command root("tool", "A test tool");
  std::string token;
  std::vector<std::string> pairs;
  // Starts as true so that a case expecting false passes only if the action has really assigned
  // it.
  bool changed = true;
  // Each fromEnv() applies to the flag declared just before it in the chain.
  root.command("serve", "Serve")
      .flagString("token", "", "a secret")
      .fromEnv("TOOL_TEST_TOKEN")
      .flagList("pair", "name=value")
      .fromEnv("TOOL_TEST_PAIRS")
      .action([&](Context& ctx) -> Status {
        token = ctx.str("token");
        pairs = ctx.list("pair");
        changed = ctx.changed("token") || ctx.changed("pair");
        return {};
      });

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> envToken, envPairs;
    std::string wantToken, wantPairs;
    bool wantChanged;
  };
  // A list variable is split at runs of blanks, tabs and newlines, so " a=1\tb=2\n c=3 " gives
  // three words. In the "--token=" row the value comes from the environment while changed is still
  // true: it tells that the flag was typed, not where the value came from.
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, std::nullopt, std::nullopt, "", "", false},
      {"environment only", {}, "env-t", " a=1\tb=2\n c=3 ", "env-t", "[a=1][b=2][c=3]", false},
      {"flags win and lists are not merged",
       {"--token", "flag-t", "--pair", "x=9"},
       "env-t",
       "a=1 b=2",
       "flag-t",
       "[x=9]",
       true},
      {"an empty flag value counts as none",
       {"--token="},
       "env-t",
       std::nullopt,
       "env-t",
       "",
       true},
      {"empty and blank variables count as unset", {}, "", " \n ", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are set up inside the loop body and have to stay in place until execute() has
    // returned.
    testing::ScopedEnv envToken("TOOL_TEST_TOKEN", c.envToken);
    testing::ScopedEnv envPairs("TOOL_TEST_PAIRS", c.envPairs);
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    ASSERT_TRUE(execute(root, args, out, err).ok()) << err.str();
    EXPECT_EQ(token, c.wantToken);
    EXPECT_EQ(joined(pairs), c.wantPairs);
    EXPECT_EQ(changed, c.wantChanged);
  }
}

}  // namespace
}  // namespace ostik::cli
