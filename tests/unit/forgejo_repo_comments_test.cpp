// Reading a repository's comments page by page, against the in-memory
// Forgejo, which pages as the real one does (limit capped at 50, since and
// before on the updated time, X-Total-Count).
#include "forgejo/repo_comments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "fakes/fake_forgejo.h"
#include "support/fake_http_server.h"
#include "support/serve_fake.h"

namespace ostik::forgejo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c";

std::string minute(int m) { return fmt::format("2026-03-01T10:{:02d}:00Z", m); }

// The repository o/r with an issue (1) and a pull request (2), served on
// 127.0.0.1.
class RepoComments : public ::testing::Test {
 protected:
  struct Served {
    Served() {
      forgejo.addUser("bot");
      forgejo.addToken("bot", {"read:issue"}, kToken);
      forgejo.addRepo("o/r");
      forgejo.addIssue("o/r", 1);
      forgejo.addIssue("o/r", 2, {.isPull = true});
    }
    // `n` comments, alternating between the issue and the pull request, the
    // i-th created i seconds after 10:00.
    void addComments(int n) {
      for (int i = 0; i < n; ++i) {
        forgejo.addComment(
            "o/r", i % 2 == 0 ? 1 : 2,
            {.user = "mira",
             .body = fmt::format("c{}", i),
             .created = fmt::format("2026-03-01T10:{:02d}:{:02d}Z", i / 60, i % 60)});
      }
    }
    Result<std::vector<RepoComment>> list(const std::string& since, int maxPages = 10) {
      return listRepoComments(client, server.url(), kToken, "o/r", *Timestamp::parse(since),
                              maxPages);
    }

    fakes::FakeForgejo forgejo;
    testing::FakeHttpServer server;
    testing::ServedFake served = testing::serveFake(server, forgejo);
    HttpClient client{5s};
  };
};

TEST_F(RepoComments, FollowsPagesUntilAShortOneOldestFirst) {
  struct Case {
    int comments;
    std::size_t pages;
  };
  // 100 ends with an empty page: a full page never says it was the last.
  for (const Case c : {Case{0, 1}, Case{49, 1}, Case{50, 2}, Case{100, 3}, Case{120, 3}}) {
    SCOPED_TRACE(c.comments);
    Served f;
    f.addComments(c.comments);
    Result<std::vector<RepoComment>> all = f.list(minute(0));
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(all->size(), static_cast<std::size_t>(c.comments));
    EXPECT_EQ(f.forgejo.repoCommentListings(), c.pages);
    for (std::size_t i = 1; i < all->size(); ++i) {
      const RepoComment& a = (*all)[i - 1];
      const RepoComment& b = (*all)[i];
      EXPECT_TRUE(a.createdAt.unixSeconds() < b.createdAt.unixSeconds() ||
                  (a.createdAt.sameInstant(b.createdAt) && a.id < b.id));
    }
    if (!all->empty()) {
      EXPECT_EQ((*all)[0].issue(), 1);
      EXPECT_EQ((*all)[0].user.login, "mira");
    }
    if (all->size() > 1) {
      EXPECT_EQ((*all)[1].issue(), 2);  // on the pull request
    }
  }
}

// `since` is compared with the updated time, inclusively: an old comment
// edited later is listed again.
TEST_F(RepoComments, SinceMeansUpdatedSince) {
  Served f;
  f.forgejo.addComment("o/r", 1, {.user = "a", .body = "old", .created = minute(1)});
  f.forgejo.addComment(
      "o/r", 1, {.user = "a", .body = "edited", .created = minute(2), .updated = minute(30)});
  f.forgejo.addComment("o/r", 1, {.user = "a", .body = "at", .created = minute(20)});
  Result<std::vector<RepoComment>> listed = f.list(minute(20));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].body, "edited");
  EXPECT_EQ((*listed)[1].body, "at");
}

TEST_F(RepoComments, TooManyPagesIsAnError) {
  Served f;
  f.addComments(120);
  Result<std::vector<RepoComment>> listed = f.list(minute(0), 2);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message(), "more than 100 comments since 2026-03-01T10:00:00Z");
}

// The fake's own rules for this route, asked directly.
TEST_F(RepoComments, TheFakePagesAsForgejoDoes) {
  Served f;
  f.addComments(60);
  auto ask = [&](const std::string& query) {
    return f.forgejo.handle({"GET",
                             "/api/v1/repos/o/r/issues/comments" + query,
                             {{"Authorization", std::string("token ") + kToken}},
                             ""});
  };
  auto count = [](const fakes::FakeReply& reply) {
    Result<json::Value> v = json::parse(reply.body);
    return v && v->isArray() ? v->asArray().size() : std::size_t{9999};
  };
  struct Case {
    std::string query;
    std::size_t items;
  };
  for (const Case& c : {Case{"", 30}, Case{"?limit=100", 50}, Case{"?limit=50&page=2", 10},
                        Case{"?limit=0&page=3", 0}, Case{"?before=2026-03-01T10:00:09Z", 10}}) {
    SCOPED_TRACE(c.query);
    fakes::FakeReply reply = ask(c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(count(reply), c.items);
  }
  fakes::FakeReply reply = ask("?since=2026-03-01T10:00:50Z");
  EXPECT_EQ(count(reply), 10u);
  bool found = false;
  for (const auto& [name, value] : reply.headers) {
    if (name == "X-Total-Count") {
      found = true;
      EXPECT_EQ(value, "10");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(ask("?since=yesterday").status, 422);
}

}  // namespace
}  // namespace ostik::forgejo
