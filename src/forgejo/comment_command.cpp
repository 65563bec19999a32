/*
 * Posts one comment and prints its ID. runComment settles the target, then the body, then the
 * token, and sends the request last, so bad arguments or an empty body are reported without
 * needing credentials or the network for the post. Each step returns its error at once.
 */
#include "forgejo/comment_command.h"

#include <ostream>

#include "core/io.h"
#include "forgejo/commenter.h"
#include "forgejo/credentials.h"
#include "forgejo/issue_args.h"

namespace ostik::forgejo {
namespace {

constexpr const char* kLongHelp =
    "Post a comment on a Forgejo issue or PR.\n"
    "\n"
    "If repo is omitted it is inferred from the current git remote.\n"
    "Body is provided via --body or --stdin (for multiline content).\n"
    "\n"
    "Examples:\n"
    "  ostik comment 123 --body \"short note\"\n"
    "  ostik comment quillfen/ostik 123 --body \"short note\"\n"
    "  cat comment.md | ostik comment 123 --stdin\n"
    "  ostik comment 123 --stdin <<'EOF'\n"
    "  Multiline body here.\n"
    "  EOF";

Status runComment(cli::Context& ctx) {
  auto target = issueTargetFromArgs(ctx.args(), ctx.str("repo"));
  if (!target) return std::move(target).error();

  std::string body = ctx.str("body");
  if (ctx.boolean("stdin")) {
    // Tested before reading, so a conflict does not wait for input. Emptiness is the test, so
    // `--body "" --stdin` counts as no body and reads standard input.
    if (!body.empty()) return Error("--body and --stdin are mutually exclusive");
    auto input = readStandardInput();
    if (!input) return Error::wrap("reading stdin", std::move(input).error());
    body = std::move(*input);
  }
  // Catches both a call with neither flag and empty standard input. The text is not trimmed, so a
  // lone newline passes as a body.
  if (body.empty()) return Error("comment body is empty; use --body or --stdin");

  const std::string& host = ctx.str("host");
  auto token = resolveToken(host);
  if (!token) return std::move(token).error();

  auto id = postComment(host, target->repo, target->number, body, *token);
  if (!id) return std::move(id).error();
  ctx.out() << *id << "\n";
  return {};
}

}  // namespace

// One argument is the issue and two are the repository and the issue, hence between 1 and 2. The
// repo flag defaults to empty here, unlike in the ci commands.
void registerCommentCommand(cli::Command& root) {
  auto& comment = root.command("comment [repo] <issue>", "Post a comment on a Forgejo issue or PR")
                      .longHelp(kLongHelp)
                      .args(cli::Args::between(1, 2));
  addHostFlag(comment);
  addInferredRepoFlag(comment);
  comment.flagString("body", "", "comment body text")
      .flagBool("stdin", false, "read comment body from stdin")
      .action(runComment);
}

}  // namespace ostik::forgejo
