// The command shell as a user meets it: help, unknown words, failure output
// and exit statuses, and slot identity from the working directory.
#include <gtest/gtest.h>

#include <string>

#include "support/run_ostik.h"
#include "support/temp_dir.h"

namespace ostik {
namespace {

using testing::runOstik;
using testing::RunResult;
using testing::TempDir;

// A text without a newline comes back whole: find then gives npos, and substr(0, npos) takes
// everything.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(Cli, NoArgumentsPrintsTheRootHelp) {
  RunResult r = runOstik({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // rfind with start position 0 can match only at the very beginning, so comparing its result with
  // 0 is a prefix test. The other tests in this suite use the same idiom.
  EXPECT_EQ(r.out.rfind("RHVK ostik monorepo toolkit\n\nUsage:\n  ostik [command]\n", 0), 0u)
      << r.out;

  // The groups with their one-line helps, padded into one column.
  for (const auto& [name, help] : std::vector<std::pair<std::string, std::string>>{
           {"agent", "Agent session utilities (relay registration, wakeup listener)"},
           {"ci", "Interact with Forgejo Actions CI"},
           {"codesearch", "Search code via Sourcebot"},
           {"dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots"},
           {"forgejo", "Manage Forgejo resources (users, tokens, etc.)"},
           {"issue", "Manage Forgejo issues"},
           {"keycloak", "Keycloak administration utilities"},
           {"completion", "Generate the autocompletion script for the specified shell"},
           {"help", "Help about any command"},
       }) {
    // The newline and two spaces in front and the space behind make this match a whole name at the
    // start of an indented line, so "ci" is not found inside another word or a help text.
    auto start = r.out.find("\n  " + name + " ");
    ASSERT_NE(start, std::string::npos) << name << "\n" << r.out;
    // start is the position of the newline itself, hence the + 1. The line keeps its two spaces of
    // indentation, which is why the next check starts at 2 + name.size(): offset 4 for "ci".
    std::string line = r.out.substr(start + 1, r.out.find('\n', start + 1) - start - 1);
    // Only spaces may stand between the name and its help: the first other character after the
    // name has to be where the help begins.
    EXPECT_EQ(line.find_first_not_of(' ', 2 + name.size()), line.find(help)) << line;
    EXPECT_EQ(line.substr(line.size() - help.size()), help);
  }
  EXPECT_EQ(r.out.find("workflow"), std::string::npos);  // it hangs under ci

  // Both spellings are held against the output of the bare call, so the text checked above covers
  // the three of them.
  EXPECT_EQ(runOstik({"--help"}).out, r.out);
  EXPECT_EQ(runOstik({"help"}).out, r.out);
}

TEST(Cli, WorkflowHangsUnderCi) {
  RunResult r = runOstik({"ci"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Manage Forgejo Actions workflows"), std::string::npos) << r.out;
}

TEST(Cli, UnknownRootWordFails) {
  RunResult r = runOstik({"bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message appears twice on standard error: first behind "Error: " with the usage hint, then
  // once more by itself as the last line.
  EXPECT_EQ(r.err,
            "Error: unknown command \"bogus\" for \"ostik\"\n"
            "Run 'ostik --help' for usage.\n"
            "unknown command \"bogus\" for \"ostik\"\n");
}

TEST(Cli, UnknownRootWordSuggestsCloseCommands) {
  RunResult r = runOstik({"agnet"});
  EXPECT_EQ(r.status, 1);
  const std::string message =
      "unknown command \"agnet\" for \"ostik\"\n\nDid you mean this?\n\tagent\n";
  // The message already ends in a newline here because of the suggestion block, so the added
  // newlines show up as blank lines, one before the hint and one at the very end.
  EXPECT_EQ(r.err, "Error: " + message + "\nRun 'ostik --help' for usage.\n" + message + "\n");
}

TEST(Cli, GroupBelowTheRootShowsItsHelpForUnknownWords) {
  RunResult help = runOstik({"agent", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Agent session utilities (relay registration, wakeup listener)\n\n", 0),
            0u);
  EXPECT_NE(help.out.find("slot-info"), std::string::npos);

  // Unlike at the root, an unknown word below a group is no error: status 0, the group's help on
  // standard output and nothing on standard error.
  for (const auto& args : std::vector<std::vector<std::string>>{{"agent"},
                                                                {"agent", "bogus"},
                                                                {"agent", "bogus", "more"},
                                                                {"help", "agent"},
                                                                {"agent", "-h"}}) {
    RunResult r = runOstik(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.out, help.out) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
  }
}

TEST(Cli, FlagErrorPrintsErrorUsageAndErrorAgain) {
  RunResult r = runOstik({"agent", "slot-info", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string usage = runOstik({"agent", "slot-info", "--help"}).out;
  // The help text opens with a description that the error output leaves out, so only the part from
  // "Usage:" on is expected after the error line.
  const std::string usagePart = usage.substr(usage.find("Usage:"));
  EXPECT_EQ(r.err, "Error: unknown flag: --bogus\n" + usagePart + "\nunknown flag: --bogus\n");
}

TEST(Cli, SlotInfoHelp) {
  RunResult r = runOstik({"agent", "slot-info", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out.rfind("Derives the slot name and wakeup listener port from the current working\n"
                  "directory path. Slot directories follow the naming convention ostik-slot-N,\n",
                  0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("  ostik agent wakeup --all &\n\nUsage:\n  ostik agent slot-info [flags]\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(runOstik({"help", "agent", "slot-info"}).out, r.out);
}

TEST(Cli, SlotInfoInsideASlot) {
  TempDir tmp;
  // The working directory lies one level below the slot directory, so the slot has to be found in
  // a parent component of the path, not just in the last one.
  auto dir = tmp.mkdir("work/ostik-slot-3/sub");
  RunResult r = runOstik({"agent", "slot-info", "ignored-extra"}, {.cwd = dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "slot=ostik-slot-3\nport=20001\n");
  EXPECT_EQ(r.err, "");
}

TEST(Cli, SlotInfoOutsideASlotNamesThePath) {
  TempDir tmp;
  // Neither component counts as a slot: the number 0 is refused, and so is a suffix that is not a
  // number. The refusal of "ostik-slot-0" matters because parent directories are searched too.
  auto dir = tmp.mkdir("ostik-slot-0/ostik-slot-x");
  RunResult r = runOstik({"agent", "slot-info"}, {.cwd = dir.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string message =
      "not inside a ostik-slot-N worktree (current path: " + dir.string() + ")";
  EXPECT_EQ(firstLine(r.err), "Error: " + message);
  EXPECT_NE(r.err.find("\nUsage:\n  ostik agent slot-info [flags]\n"), std::string::npos) << r.err;
  // The 2 stands for the newline before the message and the one after it. Comparing the tail this
  // way shows that the bare message has the last line to itself.
  EXPECT_EQ(r.err.substr(r.err.size() - message.size() - 2), "\n" + message + "\n");
}

TEST(Cli, SlotInfoInADeletedDirectory) {
  TempDir tmp;
  // The shell must enter the directory before removing it, so that ostik starts in a place that no
  // longer exists. The && chain stops at the first step that fails, and exec makes the exit status
  // and output those of ostik itself.
  const std::string script =
      "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" agent slot-info";
  // With -c, bash takes the first argument after the script as $0, which is how the path of the
  // ostik binary gets into the script without any quoting.
  RunResult r = runOstik({"-c", script, OSTIK_BINARY}, {.cwd = tmp.str(), .binary = "/bin/bash"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(firstLine(r.err), "Error: getting working directory: getwd: no such file or directory");
}

}  // namespace
}  // namespace ostik
