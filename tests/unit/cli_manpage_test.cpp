#include "cli/manpage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/command_tree.h"
#include "cli/command.h"

namespace ostik::cli {
namespace {

// A tree with one of each thing a page shows: a group with a persistent
// flag, a leaf with arguments, every flag note and a long help that needs
// escaping and keeps an indented block.
class ManPageTest : public ::testing::Test {
 protected:
  ManPageTest() : root_("tool", "A test tool") {
    auto& group = root_.group("serve", "Serving things")
                      .persistentFlagString("host", "h.example", "host name");
    group.command("run <name>", "Run — quickly…")
        .longHelp(
            "Runs it.\n"
            "Really.\n"
            "\n"
            ".starts with a dot\n"
            "Example:\n"
            "  tool serve run \\\n"
            "\t--token $T\n")
        .manNotes("Needs a network.\n  tool serve run x\n")
        .args(Args::exactly(1))
        .flagInt("port", 8080, "port")
        .flagList("pair", "name=value pair")
        .fromEnv("TOOL_PAIRS")
        .flagString("token", "", "the token")
        .fromEnv("TOOL_TOKEN")
        .action([](Context&) -> Status { return {}; });
    group.command("stop", "Stop").action([](Context&) -> Status { return {}; });
  }
  Command root_;
};

TEST_F(ManPageTest, LeafPageHasEverySection) {
  const Command& run = *root_.find("serve")->find("run");
  EXPECT_EQ(manPageName(run), "tool-serve-run");
  EXPECT_EQ(manPage(run, "tool 1.2.3"),
            R"(.TH "TOOL\-SERVE\-RUN" 1 "" "tool 1.2.3" "tool Manual"
.fchar \[u2026] ...
.SH NAME
tool\-serve\-run \- Run \[u2014] quickly\[u2026]
.SH SYNOPSIS
\fBtool serve run\fR <name> [\fIflags\fR]
.SH DESCRIPTION
Runs it.
Really.
.PP
\&.starts with a dot
Example:
.nf
  tool serve run \e
        \-\-token $T
.fi
.SH OPTIONS
.TP
\fB\-h\fR, \fB\-\-help\fR
help for run
.TP
\fB\-\-pair\fR \fIstringArray\fR
name=value pair
.br
May be given more than once.
.br
Environment: \fBTOOL_PAIRS\fR when the flag is not given, one value per word.
.TP
\fB\-\-port\fR \fIint\fR
port
.br
Default: 8080.
.TP
\fB\-\-token\fR \fIstring\fR
the token
.br
Environment: \fBTOOL_TOKEN\fR when the flag is not given.
.TP
\fB\-\-host\fR \fIstring\fR
host name
.br
Default: "h.example".
.br
Inherited from \fBtool serve\fR.
.SH NOTES
Needs a network.
.nf
  tool serve run x
.fi
.SH SEE ALSO
\fBtool\-serve\fR(1)
)");
  // A page without notes has no NOTES section, and one without an ellipsis
  // no fallback for it (the ASCII devices print "..." where it is used).
  const std::string stop = manPage(*root_.find("serve")->find("stop"), "x");
  EXPECT_EQ(stop.find(".SH NOTES"), std::string::npos);
  EXPECT_EQ(stop.find(".fchar"), std::string::npos);
}

TEST_F(ManPageTest, GroupPageListsItsCommandsAndLinksBothWays) {
  const std::string page = manPage(*root_.find("serve"), "tool 1.2.3");
  EXPECT_NE(page.find(".SH SYNOPSIS\n\\fBtool serve\\fR \\fIcommand\\fR [\\fIflags\\fR]\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(".SH DESCRIPTION\nServing things\n.SH COMMANDS\n"
                      ".TP\n\\fBtool\\-serve\\-run\\fR(1)\nRun \\[u2014] quickly\\[u2026]\n"
                      ".TP\n\\fBtool\\-serve\\-stop\\fR(1)\nStop\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(".SH SEE ALSO\n\\fBtool\\fR(1),\n\\fBtool\\-serve\\-run\\fR(1),\n"
                      "\\fBtool\\-serve\\-stop\\fR(1)\n"),
            std::string::npos)
      << page;
  // The root has no parent to link to.
  EXPECT_NE(manPage(root_, "x").find(".SH SEE ALSO\n\\fBtool\\-serve\\fR(1)\n"), std::string::npos);
}

TEST_F(ManPageTest, OnePagePerCommandParentsFirst) {
  std::vector<std::string> names;
  for (const ManPage& page : manPages(root_, "tool 1")) names.push_back(page.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"tool", "tool-serve", "tool-serve-run", "tool-serve-stop"}));
}

// The real tree: a command added anywhere gets a page of its own, and every
// page names the flags its command takes.
TEST(ManPages, CoverTheWholeCommandTree) {
  const std::unique_ptr<Command> root = app::commandTree();
  std::vector<const Command*> commands;
  std::function<void(const Command&)> visit = [&](const Command& c) {
    commands.push_back(&c);
    for (const auto& child : c.children()) visit(*child);
  };
  visit(*root);

  const std::vector<ManPage> pages = manPages(*root, "ostik 0");
  ASSERT_EQ(pages.size(), commands.size());
  std::set<std::string> names;
  for (const ManPage& page : pages) names.insert(page.name);
  EXPECT_EQ(names.size(), pages.size());
  for (const Command* command : commands) {
    SCOPED_TRACE(command->path());
    ASSERT_TRUE(names.count(manPageName(*command)));
    const std::string page = manPage(*command, "ostik 0");
    for (const char* section :
         {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n"})
      EXPECT_NE(page.find(section), std::string::npos) << section;
    for (const Flag& flag : command->localFlags()) {
      std::string shown = "\\fB\\-\\-";
      for (char c : flag.name) shown += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(page.find(shown + "\\fR"), std::string::npos) << flag.name;
    }
  }
  // The dispatcher's tokens can stay off its command line.
  const std::string run = manPage(*root->find("dispatcher")->find("run"), "ostik 0");
  for (const char* env : {"FORGEJO_TOKEN", "MATRIX_BOT_TOKEN", "OSTIK_SLOT_TOKENS"})
    EXPECT_NE(run.find(std::string("Environment: \\fB") + env + "\\fR"), std::string::npos) << env;
  // What only the page says: the dispatcher cannot start without a LAN address.
  EXPECT_NE(run.find(".SH NOTES\nThe dispatcher needs a LAN address."), std::string::npos) << run;
}

}  // namespace
}  // namespace ostik::cli
