/*
 * Adds the codesearch command group with one action that lists repositories and one that searches
 * code. Both follow the same path: find a token, make one call to the server named by the group's
 * --host flag, then pass the decoded result to a printer that writes to the context's output. The
 * first step that fails ends the action and its error is returned unchanged, so a failed call
 * prints no partial report.
 */
#include "services/codesearch_command.h"

#include <string>

#include "services/codesearch.h"

namespace ostik::services {

namespace {

constexpr const char* kSearchLongHelp =
    "Search code across repositories indexed by Sourcebot (Zoekt).\n"
    "\n"
    "Token is read from SOURCEBOT_TOKEN or ~/.config/ostik/sourcebot-token.\n"
    "\n"
    "Examples:\n"
    "  ostik codesearch search \"func main\"\n"
    "  ostik codesearch search \"matrixSendMessage\" --repo "
    "git.quillfen.dev/quillfen/ostik-mirror\n"
    "  ostik codesearch search \"TODO\" --matches 20\n"
    "\n"
    "Each --repo is a repository name as `codesearch repos` lists it; it becomes an\n"
    "exact repo: filter in the query. --matches caps the matches of the whole\n"
    "search, not of each file; a search cut short at that cap says so at the end.";

Status reposAction(cli::Context& ctx) {
  Result<std::string> token = resolveSourcebotToken();
  if (!token) return std::move(token).error();
  Result<std::vector<SourcebotRepo>> repos = sourcebotListRepos(ctx.str("host"), *token);
  if (!repos) return std::move(repos).error();
  printRepos(*repos, ctx.out());
  return {};
}

Status searchAction(cli::Context& ctx) {
  // Index 0 exists because the command is registered with exactly(1) argument.
  const std::string& query = ctx.args().at(0);
  const int64_t matches = ctx.integer("matches");
  // Checked before the token is looked up, so --matches 0 is reported as such even where no token
  // is configured.
  if (matches < 1) return Error("--matches must be at least 1");
  Result<std::string> token = resolveSourcebotToken();
  if (!token) return std::move(token).error();
  Result<SourcebotSearchResponse> response =
      sourcebotSearch(ctx.str("host"), *token, query, ctx.list("repo"), matches);
  if (!response) return std::move(response).error();
  printSearchReport(*response, matches, ctx.out());
  return {};
}

}  // namespace

void registerCodesearchCommands(cli::Command& root) {
  // The flag sits on the group, which is why both actions can read "host" although neither command
  // declares it.
  auto& group = root.group("codesearch", "Search code via Sourcebot")
                    .persistentFlagString("host", kDefaultSourcebotHost, "Sourcebot hostname");

  group.command("repos", "List repositories indexed by Sourcebot")
      .args(cli::Args::none())
      .action(reposAction);

  group.command("search <query>", "Search code across indexed repositories")
      .longHelp(kSearchLongHelp)
      .args(cli::Args::exactly(1))
      .flagList("repo", "restrict search to this repo (may be repeated)")
      .flagInt("matches", 5, "max matches of the whole search (the server stops there)")
      .action(searchAction);
}

}  // namespace ostik::services
