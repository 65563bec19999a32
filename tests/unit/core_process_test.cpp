/*
 * Runs small programs through runProcess and checks what comes back: captured output, failure
 * texts, the working directory, the search for the program, and the signal mask and environment a
 * child starts with. runProcess takes the argument list and optional ProcessOptions and returns
 * either the output or an error. Some tests change PATH, the current directory or the signal mask,
 * which other tests share, so those changes are held in scopes or undone by hand.
 */
#include "core/process.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostik {
namespace {

TEST(ProcessTest, CapturesStandardOutputAndOptionallyStandardError) {
  // Without captureStderr the err member stays empty, even though the program wrote to its
  // standard error.
  auto plain = runProcess({"sh", "-c", "printf 'a\\nb'; echo to-stderr >&2"});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->out, "a\nb");
  EXPECT_EQ(plain->err, "");

  ProcessOptions options;
  options.captureStderr = true;
  auto both = runProcess({"sh", "-c", "echo out; echo err >&2"}, options);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->out, "out\n");
  EXPECT_EQ(both->err, "err\n");
}

TEST(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  // printf reuses its format for each further argument, so every argument shows up with a bar
  // behind it. A shell would have expanded $HOME, split "a b", removed the quotes and run ;true as
  // a command.
  auto echoed = runProcess({"printf", "%s|", "$HOME", "a b", "'q'", ";true"});
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->out, "$HOME|a b|'q'|;true|");
}

TEST(ProcessTest, FeedsStandardInputWhileDrainingOutput) {
  // Larger than any pipe buffer in both directions: a runner that wrote all
  // input before reading would deadlock here.
  std::string input;
  // The numbered lines differ from each other, so a block that is lost, repeated or out of order
  // shows up in the comparison.
  for (int i = 0; input.size() < (4 << 20); ++i) input += "line " + std::to_string(i) + "\n";
  ProcessOptions options;
  options.input = input;
  auto copied = runProcess({"cat"}, options);
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(copied->out.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 4 MiB.
  EXPECT_TRUE(copied->out == input);
}

TEST(ProcessTest, AProgramThatIgnoresItsInputIsNoFailure) {
  ProcessOptions options;
  // 8 MiB is far more than a pipe holds by default, so the program exits with input still
  // unwritten. The broken pipe must neither count as a failure nor end this process through
  // SIGPIPE.
  options.input = std::string(8 << 20, 'x');
  auto ignored = runProcess({"true"}, options);
  EXPECT_TRUE(ignored.ok()) << ignored.error().message();
}

TEST(ProcessTest, FailureTexts) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // $$ is the shell's own process, so the signal ends the very program that was started. A name
  // without a slash is searched for in PATH and one with a slash is taken as a path, which gives
  // two different texts. An empty argument list is an ordinary error.
  const std::vector<Case> cases = {
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "exit 128"}, "exit status 128"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {{"ostik-no-such-program"},
       "exec: \"ostik-no-such-program\": executable file not found in $PATH"},
      {{"./ostik-no-such-program"},
       "exec: \"./ostik-no-such-program\": stat ./ostik-no-such-program: no such file or "
       "directory"},
      {{}, "exec: no command"},
  };
  for (const auto& c : cases) {
    auto result = runProcess(c.argv);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(ProcessTest, RunsInTheWorkingDirectory) {
  ProcessOptions options;
  options.workingDirectory = "/";
  auto here = runProcess({"pwd"}, options);
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(here->out, "/\n");

  options.workingDirectory = "/ostik-no-such-directory";
  auto missing = runProcess({"pwd"}, options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "chdir /ostik-no-such-directory: no such file or directory");
}

// An executable in the current directory named like the program wanted
// (a checkout's ./git) must never run, whatever PATH says or lacks.
TEST(ProcessTest, TheCurrentDirectoryIsNeverSearched) {
  testing::TempDir dir;
  // Either script creates this file when it runs, so its absence shows that neither was started.
  const std::filesystem::path marker = dir / "ran";
  for (const char* name : {"git", "ostik-test-tool"}) {
    std::ofstream script(dir / name);
    script << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    // Closing writes out the buffered text and ends the write access. A script still open for
    // writing could not be executed, and the test would pass for the wrong reason.
    script.close();
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
  // Goes back to the old directory when the test ends, also after a failed ASSERT. The member
  // before is initialized ahead of the constructor's body, so it holds the directory from before
  // the change. Being declared after dir, this object is destroyed first, and the temporary
  // directory is no longer the current one when dir goes.
  struct InDirectory {
    explicit InDirectory(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
    ~InDirectory() { std::filesystem::current_path(before); }
    const std::filesystem::path before = std::filesystem::current_path();
  } inDir(dir.path());

  // By Unix custom an empty entry in PATH means the current directory, and the first three values
  // each contain one.
  const std::optional<std::string> paths[] = {"", ":", "/nonexistent::/nonexistent", std::nullopt};
  for (const auto& path : paths) {
    SCOPED_TRACE(path ? "PATH=\"" + *path + "\"" : "PATH unset");
    testing::ScopedEnv env("PATH", path);
    (void)runProcess({"git", "--version"});
    auto tool = runProcess({"ostik-test-tool"});
    ASSERT_FALSE(tool.ok());
    EXPECT_EQ(tool.error().message(),
              "exec: \"ostik-test-tool\": executable file not found in $PATH");
    // The result for git is ignored, since a real one may be found when PATH is unset; the marker
    // alone tells whether the local script ran.
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  {
    // Unset means the system's directories, not none.
    testing::ScopedEnv unset("PATH", std::nullopt);
    auto shell = runProcess({"sh", "-c", "echo found"});
    ASSERT_TRUE(shell.ok()) << shell.error().message();
    EXPECT_EQ(shell->out, "found\n");
  }
}

// A server blocks SIGTERM to wait for it; the programs it runs must still
// die of it.
TEST(ProcessTest, ChildrenDoNotInheritBlockedSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  // If the child kept the blocked mask, SIGTERM would stay pending and the shell would sleep for 5
  // seconds and exit normally.
  auto result = runProcess({"sh", "-c", "kill -TERM $$; sleep 5"});
  // The mask is restored before the ASSERT, which leaves the test on failure and would otherwise
  // keep SIGTERM blocked in this thread.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "signal: terminated");
}

// A program sees what it needs of our environment, and none of the tokens
// and passwords ostik is given.
TEST(ProcessTest, ProgramsGetOnlyTheEnvironmentTheyNeed) {
  using testing::ScopedEnv;
  // The values carry the word "secret", except for the slot token list and GIT_DIR, which the loop
  // below looks for by their own text.
  ScopedEnv secrets[] = {
      {"FORGEJO_TOKEN", "forgejo-secret"},
      {"OSTIK_API_TOKEN", "api-secret"},
      {"OSTIK_SLOT_API_TOKEN", "slot-secret"},
      {"OSTIK_SLOT_TOKENS", "ostik-slot-1=x"},
      {"MATRIX_BOT_TOKEN", "matrix-secret"},
      {"SOURCEBOT_TOKEN", "sourcebot-secret"},
      {"FORGEJO_ADMIN_PASSWORD", "admin-secret"},
      {"KEYCLOAK_ADMIN_PASSWORD", "kc-secret"},
      {"GIT_DIR", "/nowhere/.git"},
  };
  ScopedEnv kept[] = {
      {"LC_ALL", "C.UTF-8"},
      {"KUBECONFIG", "/etc/kube/config"},
      {"https_proxy", "http://127.0.0.1:3128"},
      {"NO_PROXY", "localhost"},
  };
  Result<ProcessOutput> plain = runProcess({"env"});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // Each wanted text starts with a line feed, so it matches whole variable names only. The line
  // feed put in front of the output lets a variable on the first line match as well.
  for (const char* wanted : {"\nLC_ALL=C.UTF-8\n", "\nKUBECONFIG=/etc/kube/config\n",
                             "\nhttps_proxy=http://127.0.0.1:3128\n", "\nNO_PROXY=localhost\n"}) {
    EXPECT_NE(("\n" + plain->out).find(wanted), std::string::npos) << wanted << plain->out;
  }
  EXPECT_NE(("\n" + plain->out).find("\nPATH="), std::string::npos) << plain->out;
  for (const char* secret : {"secret", "ostik-slot-1=x", "GIT_DIR"}) {
    EXPECT_EQ(plain->out.find(secret), std::string::npos) << secret << "\n" << plain->out;
  }

  // What the caller passes on deliberately, and nothing more.
  ProcessOptions git;
  // Naming GIT_DIR here lets it through, while the tokens that are still set must stay out.
  git.passEnv = {"GIT_DIR"};
  Result<ProcessOutput> passed = runProcess({"env"}, git);
  ASSERT_TRUE(passed.ok()) << passed.error().message();
  EXPECT_NE(passed->out.find("GIT_DIR=/nowhere/.git\n"), std::string::npos) << passed->out;
  EXPECT_EQ(passed->out.find("secret"), std::string::npos) << passed->out;
}

}  // namespace
}  // namespace ostik
