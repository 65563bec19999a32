// The generated completion scripts, loaded into real shells where present.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "support/run_ostik.h"
#include "support/temp_dir.h"

namespace ostik {
namespace {

using testing::runOstik;
using testing::RunResult;
using testing::TempDir;

// access answers 0 when the calling user may execute the path, so a missing program and one
// without execute permission both count as not installed.
bool installed(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

// Each test gets a newly generated bash script in its own temporary directory. The tests source
// that file in a separate bash process, so no completion state carries over from one call to the
// next.
class BashCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = runOstik({"completion", "bash"});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // script_.
    ASSERT_EQ(r.status, 0) << r.err;
    script_ = dir_.write("ostik.bash", r.out).string();
  }

  // What the completion function offers for `words`, the last being the word
  // under the cursor; one entry per line.
  std::string complete(const std::vector<std::string>& words) {
    std::string setWords = "COMP_WORDS=(";
    // Single quotes keep an empty word as an array element of its own, which the cases ending in
    // "" depend on. A word that itself contains a single quote would end the quoting early.
    for (const auto& w : words) setWords += "'" + w + "' ";
    setWords += ")";
    // This sets up by hand what bash provides when Tab is pressed, then calls the function
    // directly. COMP_CWORD is the index of the last word: 2 for {"ostik", "agent", "sl"}. The
    // script file arrives as $0.
    const std::string script = "source \"$0\" && " + setWords +
                               " && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _ostik_complete &&"
                               " printf '%s\\n' \"${COMPREPLY[@]}\"";
    RunResult r = runOstik({"--norc", "-c", script, script_}, {.binary = "/bin/bash"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // printf prints its format once even without arguments, so an empty COMPREPLY yields a lone
    // newline. It is turned into "" so that cases can state "nothing offered" plainly.
    return r.out == "\n" ? "" : r.out;
  }

  TempDir dir_;
  std::string script_;
};

TEST_F(BashCompletion, RegistersForOstik) {
  RunResult r = runOstik({"--norc", "-c", "source \"$0\" && complete -p ostik", script_},
                         {.binary = "/bin/bash"});
  // complete -p prints the registration in a form bash could read back, so the function name and
  // the fallback option are both pinned here.
  EXPECT_EQ(r.out, "complete -o default -F _ostik_complete ostik\n");
}

TEST_F(BashCompletion, CompletesCommandsAndFlags) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // The "=" case follows bash, which by default splits "--host=" into "--host" and "=" as separate
  // words. In the "repos" case the first "repos" is the host's value, so "rep" is still completed
  // among the subcommands of codesearch.
  const std::vector<Case> cases = {
      {{"ostik", "ag"}, "agent\n"},
      {{"ostik", "agent", "sl"}, "slot-info\n"},
      {{"ostik", "ci", "w"}, "workflow\n"},
      {{"ostik", "codesearch", "--ho"}, "--host\n"},
      {{"ostik", "codesearch", "--host", "h", "--h"}, "--help\n--host\n"},
      // A flag's value is not taken for a command, and is itself not completed.
      {{"ostik", "codesearch", "--host", "repos", "rep"}, "repos\n"},
      {{"ostik", "codesearch", "--host", ""}, ""},
      {{"ostik", "codesearch", "--host", "=", ""}, ""},
      {{"ostik", "agent", "slot-info", ""}, ""},
      {{"ostik", "bogus", "sl"}, ""},
      {{"ostik", "comp"}, "completion\n"},
      {{"ostik", "completion", ""}, "bash\nfish\nzsh\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(complete(c.words), c.want);
  }
  // Inherited flags are offered on the subcommands too.
  EXPECT_NE(complete({"ostik", "codesearch", "search", "--"}).find("--host\n"), std::string::npos);
}

TEST(ShellCompletion, ZshAndFishScriptsDescribeTheTree) {
  for (const std::string shell : {"zsh", "fish"}) {
    SCOPED_TRACE(shell);
    RunResult r = runOstik({"completion", shell});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string word : {"agent", "slot-info", "workflow", "--host",
                                   "Agent session utilities (relay registration, wakeup listener)"})
      EXPECT_NE(r.out.find(word), std::string::npos) << word;

    // Where the shell is installed, the script must at least parse.
    const std::string program = "/usr/bin/" + shell;
    // Only the parse check is skipped; the words above have been looked for whether or not the
    // shell is present.
    if (!installed(program)) continue;
    TempDir dir;
    auto file = dir.write("ostik." + shell, r.out);
    // Both zsh and fish take -n to mean: read the script and report syntax errors, but execute
    // nothing.
    RunResult check = runOstik({"-n", file.string()}, {.binary = program});
    EXPECT_EQ(check.status, 0) << check.err;
  }
  // zsh's completion system looks for the #compdef tag on the first line of a file, so nothing may
  // be printed ahead of it.
  EXPECT_EQ(runOstik({"completion", "zsh"}).out.rfind("#compdef ostik\n", 0), 0u);
}

TEST(ShellCompletion, CompletionNeedsAKnownShell) {
  RunResult r = runOstik({"completion"});
  // A missing shell name is treated like a bare group, with help and status 0, whereas a surplus
  // word after a valid shell is an error.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Available Commands:"), std::string::npos);

  r = runOstik({"completion", "bash", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Error: unknown command \"extra\" for \"ostik completion bash\"");
}

}  // namespace
}  // namespace ostik
