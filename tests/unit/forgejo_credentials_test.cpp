#include "forgejo/credentials.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostik::forgejo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kFirst = ".config/tea/config.yml";
constexpr const char* kSecond = "Library/Application Support/tea/config.yml";

class TeaConfigTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.str()};
  ScopedEnv tokenEnv_{"FORGEJO_TOKEN", std::nullopt};
};

TEST_F(TeaConfigTest, MatchesTheLoginHostByteForByte) {
  home_.write(kFirst, R"(logins:
  - name: other
    url: https://git.example.org
    token: other-token
  - name: ported
    url: https://forge.test:3000/
    token: ported-token
  - name: v6
    url: https://[::1]:8443
    token: v6-token
  - name: bare
    url: plain.test
    token: bare-token
  - name: broken
    url: "https://bad host/"
    token: broken-token
  - name: bad-port
    url: https://badport.test:x1
    token: badport-token
  - name: user
    url: https://me:secret@withuser.test
    token: user-token
)");
  EXPECT_EQ(tokenFromTeaConfig("git.example.org"), "other-token");
  EXPECT_EQ(tokenFromTeaConfig("forge.test"), "ported-token");
  EXPECT_EQ(tokenFromTeaConfig("forge.test:3000"), "");
  EXPECT_EQ(tokenFromTeaConfig("::1"), "v6-token");
  EXPECT_EQ(tokenFromTeaConfig("[::1]"), "");
  EXPECT_EQ(tokenFromTeaConfig("plain.test"), "");  // no scheme: no host part
  EXPECT_EQ(tokenFromTeaConfig(""), "");            // and no host asked for matches it either
  EXPECT_EQ(tokenFromTeaConfig("GIT.example.org"), "");
  EXPECT_EQ(tokenFromTeaConfig("bad host"), "");
  EXPECT_EQ(tokenFromTeaConfig("badport.test"), "");
  EXPECT_EQ(tokenFromTeaConfig("withuser.test"), "user-token");
}

TEST_F(TeaConfigTest, FirstLoginForTheHostEndsTheSearchEvenWithAnEmptyToken) {
  home_.write(kFirst, R"(logins:
  - url: https://forge.test
    token: ""
  - url: https://forge.test
    token: later
)");
  home_.write(kSecond, "logins:\n  - url: https://forge.test\n    token: second-file\n");
  EXPECT_EQ(tokenFromTeaConfig("forge.test"), "");
  auto token = resolveToken("forge.test");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST_F(TeaConfigTest, SecondFileIsReadOnlyWhenTheFirstGivesNothing) {
  home_.write(kSecond, "logins:\n  - url: https://forge.test\n    token: second\n");
  // Forty levels of ten aliases each: read node by node, 10^40 visits.
  std::string fanOut = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 40; ++level) {
    fanOut += fmt::format("l{0}: &l{0} [", level);
    for (int i = 0; i < 10; ++i) fanOut += fmt::format("{}*l{}", i == 0 ? "" : ", ", level - 1);
    fanOut += "]\n";
  }
  fanOut += "logins:\n  - url: https://forge.test\n    token: first\n";
  struct Case {
    const char* name;
    std::optional<std::string> first;  // nullopt: file absent
    const char* want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "second"},
      {"not yaml", "logins: [unclosed\n", "second"},
      {"wrong shape", "logins:\n  url: https://forge.test\n", "second"},
      {"token is a list", "logins:\n  - url: https://forge.test\n    token: [a]\n", "second"},
      {"duplicate key", "logins: []\nlogins:\n  - url: https://forge.test\n    token: dup\n",
       "second"},
      {"other host only", "logins:\n  - url: https://elsewhere.test\n    token: x\n", "second"},
      {"empty file", "", "second"},
      {"match", "logins:\n  - url: https://forge.test\n    token: first\n", "first"},
      {"numeric token", "extra: 1\nlogins:\n  - url: https://forge.test\n    token: 12345\n",
       "12345"},
      {"duplicate key in a login",
       "logins:\n  - url: https://forge.test\n    token: a\n    token: b\n", "second"},
      {"alias inside its own anchor", "logins: &a [*a]\n", "second"},
      {"document inside itself", "&a {logins: *a}\n", "second"},
      {"aliases fanning out", fanOut, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / kFirst);
    if (c.first) home_.write(kFirst, *c.first);
    EXPECT_EQ(tokenFromTeaConfig("forge.test"), c.want);
  }
}

TEST_F(TeaConfigTest, NoHomeMeansNoToken) {
  home_.write(kFirst, "logins:\n  - url: https://forge.test\n    token: t\n");
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(tokenFromTeaConfig("forge.test"), "");
}

TEST_F(TeaConfigTest, ResolveTokenPrefersANonEmptyEnvironmentVariable) {
  home_.write(kFirst, "logins:\n  - url: https://forge.test\n    token: from-tea\n");
  {
    ScopedEnv env("FORGEJO_TOKEN", "from-env");
    auto token = resolveToken("forge.test");
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, "from-env");
  }
  {
    ScopedEnv env("FORGEJO_TOKEN", "");
    auto token = resolveToken("forge.test");
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, "from-tea");
  }
  auto missing = resolveToken("unknown.test");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

TEST(RepoFromRemoteURL, ParsesTheRemoteForms) {
  struct Case {
    const char* output;
    const char* want;  // nullptr: the parse error below
    const char* quoted = nullptr;
  };
  const Case cases[] = {
      {"https://git.example.org/quillfen/ostik.git\n", "quillfen/ostik"},
      {"ssh://git@git.example.org:2222/quillfen/ostik", "quillfen/ostik"},
      {"git@git.example.org:quillfen/ostik.git", "quillfen/ostik"},
      {"git@git.example.org:group/sub/ostik.git", "sub/ostik"},
      {"  https://h/a/b.git.git \n\n", "a/b.git"},
      {"/srv/repos/owner/name", "owner/name"},
      {"owner/name", "owner/name"},
      {"host:ostik", nullptr, "\"host:ostik\""},
      {" host:ostik.git\n", nullptr, "\"host:ostik\""},
      {".git", nullptr, "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto repo = repoFromRemoteUrl(c.output);
    if (c.want) {
      ASSERT_TRUE(repo.ok()) << repo.error().message();
      EXPECT_EQ(*repo, c.want);
    } else {
      ASSERT_FALSE(repo.ok());
      EXPECT_EQ(repo.error().message(),
                std::string("cannot parse repo from remote URL ") + c.quoted);
    }
  }
}

// Runs the body with the working directory set to `dir`.
template <typename F>
void inDirectory(const std::filesystem::path& dir, F body) {
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(previous);
}

TEST(RepoFromGitRemote, ReadsOriginOfARealRepository) {
  TempDir dir;
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().parent_path().string());
  auto repoDir = dir.mkdir("work");
  ProcessOptions in;
  in.workingDirectory = repoDir.string();
  in.captureStderr = true;
  ASSERT_TRUE(runProcess({"git", "init", "-q"}, in).ok());

  inDirectory(repoDir, [] {
    auto noOrigin = repoFromGitRemote();
    ASSERT_FALSE(noOrigin.ok());
    EXPECT_EQ(noOrigin.error().message(), "git remote get-url origin: exit status 2");
  });

  ASSERT_TRUE(
      runProcess({"git", "remote", "add", "origin", "git@forge.test:team/tool.git"}, in).ok());
  inDirectory(repoDir, [] {
    auto repo = repoFromGitRemote();
    ASSERT_TRUE(repo.ok()) << repo.error().message();
    EXPECT_EQ(*repo, "team/tool");
  });

  inDirectory(dir.path(), [] {
    auto outside = repoFromGitRemote();
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().message(), "git remote get-url origin: exit status 128");
  });
}

TEST(NewPostRequest, CarriesTheJsonHeadersAndRefusesAnUnparsableURL) {
  auto request = newPostRequest("https://forge.test/api/v1/x", "tok", R"({"ref":"main"})");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url, "https://forge.test/api/v1/x");
  EXPECT_EQ(request->body, R"({"ref":"main"})");
  HttpHeaders want = {{"Authorization", "token tok"},
                      {"Content-Type", "application/json"},
                      {"Accept", "application/json"}};
  EXPECT_EQ(request->headers, want);

  auto bad = newPostRequest("https://bad host/api/v1/x", "tok", "{}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            R"(parse "https://bad host/api/v1/x": invalid character " " in host name)");
}

}  // namespace
}  // namespace ostik::forgejo
