// Forgejo credentials and the request conventions shared by every Forgejo
// command: token resolution (FORGEJO_TOKEN, then the tea client's logins),
// the JSON POST request, the repository from the git remote, and the
// --host/--repo flags.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/peer_call.h"

namespace ostik::forgejo {

// The organisation's Forgejo host (the default of --host).
inline constexpr const char* kDefaultHost = "git.quillfen.dev";
// The default repository of the ci commands and of the dispatcher.
inline constexpr const char* kDefaultRepo = "quillfen/ostik";

// How the issue and comment calls judge Forgejo's answers: a status below
// 300 is success, a refusal reads "Forgejo returned HTTP %d: %s" with the
// answer trimmed.
inline constexpr Peer kForgejoPeer{.name = "Forgejo"};

// FORGEJO_TOKEN when set and not empty, else the tea login for `host`;
// "no token found; set FORGEJO_TOKEN or configure tea" when neither gives one.
Result<std::string> resolveToken(const std::string& host);

// The token of the first tea login whose URL's host name equals `host`
// exactly, or "" (never fails).
std::string tokenFromTeaConfig(const std::string& host);

// The headers of a read from Forgejo's API with `token`:
// "Authorization: token <T>" and "Accept: application/json".
HttpHeaders apiHeaders(const std::string& token);

// A POST of `body` to `url` with "Authorization: token <token>",
// "Content-Type: application/json" and "Accept: application/json".
Result<HttpRequest> newPostRequest(const std::string& url, const std::string& token,
                                   std::string body);

// owner/name of the current directory's git remote "origin".
Result<std::string> repoFromGitRemote();

// owner/name from the output of `git remote get-url origin`: the last two
// path segments (or owner:name after the host of an scp-like address), with
// surrounding white space and one ".git" suffix removed.
Result<std::string> repoFromRemoteUrl(std::string_view output);

// The shared flags: --host ("Forgejo hostname"), and --repo with either the
// default repository ("repo in owner/name form") or an empty default that
// means "infer from the git remote".
void addHostFlag(cli::Command& command);
void addRepoFlag(cli::Command& command);          // default kDefaultRepo
void addInferredRepoFlag(cli::Command& command);  // default "" (git remote)

}  // namespace ostik::forgejo
