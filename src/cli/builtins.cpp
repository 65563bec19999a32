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
        for (const auto& word : ctx.args()) {
          const Command* child = topic->find(word);
          if (!child) {
            // Below the root an unknown word ends the path, as on the command
            // line itself; at the root there is nothing sensible to show.
            if (topic != &top) break;
            ctx.out() << "Unknown help topic " << text::quote(word) << "\n" << usageText(top);
            return {};
          }
          topic = child;
        }
        ctx.out() << helpText(*topic);
        return {};
      });
}

void addCompletionCommand(Command& root) {
  const std::string name = root.name();
  auto& completion =
      root.group("completion", "Generate the autocompletion script for the specified shell")
          .longHelp(fmt::format(
              "Generate the autocompletion script for {} for the specified shell.\n"
              "See each sub-command's help for details on how to use the generated script.",
              name));
  completion.command("bash", "Generate the autocompletion script for bash")
      .longHelp(fmt::format("Generate the autocompletion script for the bash shell.\n\n"
                            "To load completions in your current shell session:\n\n"
                            "\tsource <({0} completion bash)\n\n"
                            "To load completions for every new session, execute once:\n\n"
                            "\t{0} completion bash > /etc/bash_completion.d/{0}\n\n"
                            "You will need to start a new shell for this setup to take effect.",
                            name))
      .args(Args::none())
      .action([](Context& ctx) -> Status {
        ctx.out() << bashCompletion(ctx.command().root());
        return {};
      });
  completion.command("zsh", "Generate the autocompletion script for zsh")
      .longHelp(fmt::format(
          "Generate the autocompletion script for the zsh shell.\n\n"
          "If shell completion is not already enabled in your environment you will need\n"
          "to enable it. You can execute the following once:\n\n"
          "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
          "To load completions in your current shell session:\n\n"
          "\tsource <({0} completion zsh)\n\n"
          "To load completions for every new session, execute once:\n\n"
          "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n"
          "You will need to start a new shell for this setup to take effect.",
          name))
      .args(Args::none())
      .action([](Context& ctx) -> Status {
        ctx.out() << zshCompletion(ctx.command().root());
        return {};
      });
  completion.command("fish", "Generate the autocompletion script for fish")
      .longHelp(fmt::format("Generate the autocompletion script for the fish shell.\n\n"
                            "To load completions in your current shell session:\n\n"
                            "\t{0} completion fish | source\n\n"
                            "To load completions for every new session, execute once:\n\n"
                            "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n\n"
                            "You will need to start a new shell for this setup to take effect.",
                            name))
      .args(Args::none())
      .action([](Context& ctx) -> Status {
        ctx.out() << fishCompletion(ctx.command().root());
        return {};
      });
}

}  // namespace

void addBuiltinCommands(Command& root) {
  addHelpCommand(root);
  addCompletionCommand(root);
}

}  // namespace ostik::cli
