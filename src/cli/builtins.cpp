/*
 * Adds a help command and a completion group to a root command. Their actions hold no reference to
 * that root: they reach it through the command being run, so they see the tree as it is at that
 * moment. Help follows its argument words down the tree, while completion hands the root to one of
 * three script generators and writes the result to the context's output.
 */
#include "cli/builtins.h"

#include <ostream>

#include <fmt/format.h>

#include "cli/completion.h"
#include "cli/help.h"
#include "core/text.h"

namespace ostik::cli {

namespace {

void addHelpCommand(Command& root) {
  root.command("help [command]", "Help about any command")
      .longHelp(fmt::format("Prints the help of the command named by the words after help,\n"
                            "for example: {} help agent slot-info",
                            root.name()))
      .action([](Context& ctx) -> Status {
        const Command& top = ctx.command().root();
        const Command* topic = &top;
        // With no words the topic stays the root. For "help agent opened-pr 12" it moves to agent,
        // then to opened-pr; 12 names no child there, so the loop stops and the help of opened-pr
        // is printed.
        for (const auto& word : ctx.args()) {
          const Command* child = topic->find(word);
          if (!child) {
            // Below the root an unknown word ends the path, as on the command
            // line itself; at the root there is nothing sensible to show.
            if (topic != &top) break;
            // The message goes to the normal output and the action still succeeds, so an unknown
            // topic is not reported as a failed command.
            ctx.out() << "Unknown help topic " << text::quote(word) << "\n" << usageText(top);
            return {};
          }
          topic = child;
        }
        ctx.out() << helpText(*topic);
        return {};
      });
}

// One subcommand per shell; they differ only in the script and in how a
// user loads it ({0} is the program's name).
struct CompletionShell {
  const char* name;
  std::string (*script)(const Command& root);
  // A format string, so braces meant for the shell are doubled: ${{fpath[1]}} is shown to the user
  // as ${fpath[1]}.
  const char* loading;
};

constexpr CompletionShell kCompletionShells[] = {
    {"bash", bashCompletion,
     "To load completions in your current shell session:\n\n"
     "\tsource <({0} completion bash)\n\n"
     "To load completions for every new session, execute once:\n\n"
     "\t{0} completion bash > /etc/bash_completion.d/{0}\n\n"},
    {"zsh", zshCompletion,
     "If shell completion is not already enabled in your environment you will need\n"
     "to enable it. You can execute the following once:\n\n"
     "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
     "To load completions in your current shell session:\n\n"
     "\tsource <({0} completion zsh)\n\n"
     "To load completions for every new session, execute once:\n\n"
     "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n"},
    {"fish", fishCompletion,
     "To load completions in your current shell session:\n\n"
     "\t{0} completion fish | source\n\n"
     "To load completions for every new session, execute once:\n\n"
     "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n\n"},
};

void addCompletionCommand(Command& root) {
  const std::string name = root.name();
  auto& completion =
      root.group("completion", "Generate the autocompletion script for the specified shell")
          .longHelp(fmt::format(
              "Generate the autocompletion script for {} for the specified shell.\n"
              "See each sub-command's help for details on how to use the generated script.",
              name));
  // The loading text comes from a table entry and not from a literal in the call, so fmt needs
  // runtime() to accept it as a format string. The action captures just the function pointer; the
  // script is generated when the command runs.
  for (const CompletionShell& shell : kCompletionShells) {
    completion
        .command(shell.name, fmt::format("Generate the autocompletion script for {}", shell.name))
        .longHelp(
            fmt::format("Generate the autocompletion script for the {} shell.\n\n", shell.name) +
            fmt::format(fmt::runtime(shell.loading), name) +
            "You will need to start a new shell for this setup to take effect.")
        .args(Args::none())
        .action([script = shell.script](Context& ctx) -> Status {
          ctx.out() << script(ctx.command().root());
          return {};
        });
  }
}

}  // namespace

void addBuiltinCommands(Command& root) {
  addHelpCommand(root);
  addCompletionCommand(root);
}

}  // namespace ostik::cli
