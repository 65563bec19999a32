// The repository (owner/name) read from the output of `git remote get-url
// origin`: one slash, and both halves taken from the URL as written; a
// refusal names the remote.
#include <string>

#include "forgejo/credentials.h"
#include "support.h"

using namespace ostik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view output = fuzz::asText(data, size);
  Result<std::string> repo = forgejo::repoFromRemoteUrl(output);
  if (!repo) {
    FUZZ_CHECK(repo.error().message().starts_with("cannot parse repo from remote URL "),
               repo.error().message());
    return 0;
  }
  const std::size_t slash = repo->find('/');
  FUZZ_CHECK(slash != std::string::npos && repo->find('/', slash + 1) == std::string::npos, *repo);
  FUZZ_CHECK(output.find(repo->substr(0, slash)) != std::string_view::npos, *repo);
  FUZZ_CHECK(output.find(repo->substr(slash + 1)) != std::string_view::npos, *repo);
  return 0;
}
