// The status page as rendered from a snapshot, the links it makes, and the
// bounded memory of decisions it shows.
#include "dispatcher/status_page.h"

#include <gtest/gtest.h>

#include <string>

#include "dispatcher/decision_log.h"

namespace ostik::dispatcher {
namespace {

// Unwraps the parse result without a check, so it is for valid literals only.
Timestamp at(const char* text) { return *Timestamp::parse(text); }

bool has(const std::string& page, const std::string& part) {
  return page.find(part) != std::string::npos;
}

// Two slots (one busy for 12 minutes with an opened pull request), a queue
// holding a hostile intent, and decisions carrying event texts.
class StatusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ages on the page are counted from this time and not from the clock, which keeps the expected
    // texts fixed.
    snapshot_.takenAt = at("2026-12-15T10:30:00Z");
    // The second slot sets no status and relies on the default, which the page shows as free.
    snapshot_.slots = {
        SlotView{.name = "ostik-slot-1",
                 .url = "http://127.0.0.1:19999",
                 .status = SlotStatus::kBusy,
                 .assignedIssue = 42,
                 .assignedRepo = "quillfen/ostik",
                 .assignedAt = at("2026-12-15T10:18:00Z"),
                 .openedPr = 43},
        SlotView{.name = "ostik-slot-2", .url = "http://127.0.0.1:20000"},
    };
    WakeupEvent hostile{
        .event = "issue_comment", .repo = "quillfen/ostik", .issue = 44, .user = "<b>mallory</b>"};
    WakeupEvent matrix{.event = "matrix_message", .repo = "", .user = "@ana:quillfen"};
    // The page keeps this order and does not sort by queuedAt: the entry from 10:27 is expected
    // above the one from 08:00.
    snapshot_.queue = {
        QueueEntry{.work = {hostile, "<script>alert('x')</script> & more"},
                   .queuedAt = at("2026-12-15T10:27:00Z")},
        QueueEntry{.work = {matrix, "deploy"}, .queuedAt = at("2026-12-15T08:00:00Z")},
    };
    // Already newest first, as the renderer expects; it shows them in the order given. The last
    // one names a repository other than the configured one and has a quote in it, to test both the
    // link and its text.
    decisions_ = {
        Decision{at("2026-12-15T10:29:00Z"), DecisionKind::kQueued, "", "quillfen/ostik", 44,
                 "<script>alert('x')</script> & more"},
        Decision{at("2026-12-15T10:18:00Z"), DecisionKind::kAssigned, "ostik-slot-1",
                 "quillfen/ostik", 42, "fix the login redirect"},
        Decision{at("2026-12-15T10:10:00Z"), DecisionKind::kCommentFailed, "ostik-slot-2",
                 "other\"/repo", 7, "post ack comment failed: Forgejo returned HTTP 500: <oops>"},
    };
  }

  // The base URL ends in a slash on purpose: the links must still have a single one before the
  // path. Issues of the repository given here are shown by number alone, those of another with its
  // name in front.
  std::string render(bool refresh = true) {
    return renderStatusPage(
        snapshot_, decisions_,
        {.forgejoUrl = "https://git.example/", .repo = "quillfen/ostik", .refresh = refresh});
  }

  DispatcherSnapshot snapshot_;
  std::vector<Decision> decisions_;
};

TEST_F(StatusPage, TextFromEventsIsEscapedNeverMarkup) {
  const std::string page = render();
  // Searched for in the whole page, so this also fails if the page ever gains a script of its own.
  EXPECT_FALSE(has(page, "<script")) << page;
  EXPECT_FALSE(has(page, "<b>mallory"));
  EXPECT_TRUE(has(page, "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; more"));
  EXPECT_TRUE(has(page, "&lt;b&gt;mallory&lt;/b&gt;"));
  EXPECT_TRUE(has(page, "Forgejo returned HTTP 500: &lt;oops&gt;"));
  // Nothing is loaded from anywhere: no scripts, images, frames or
  // stylesheets of others.
  for (const char* fetches : {" src=", "<link", "<img", "<iframe", "url(", "@import"}) {
    // These are the forms in which HTML and CSS load something without a click. Plain href links
    // are not among them, since they fetch nothing until followed.
    EXPECT_FALSE(has(page, fetches)) << fetches;
  }
}

TEST_F(StatusPage, SlotsShowStateByWordAndColourWithLinksAndAges) {
  const std::string page = render();
  EXPECT_TRUE(has(page, R"(<span class="badge busy">busy</span>)"));
  EXPECT_TRUE(has(page, R"(<span class="badge free">free</span>)"));
  EXPECT_TRUE(has(page, R"(href="https://git.example/quillfen/ostik/issues/42">#42</a>)"));
  EXPECT_TRUE(has(page, R"(href="https://git.example/quillfen/ostik/pulls/43">#43</a>)"));
  EXPECT_TRUE(has(page, ">12 min</td>"));  // busy since 10:18, page at 10:30
  EXPECT_TRUE(has(page, "1 of 2 busy"));
  // The slots in --slot order, the queue oldest first.
  EXPECT_LT(page.find("ostik-slot-1</strong>"), page.find("ostik-slot-2</strong>"));
  // The user names stand for the two queue entries here, in the order of the snapshot.
  EXPECT_LT(page.find("&lt;b&gt;mallory"), page.find("@ana:quillfen"));
  EXPECT_TRUE(has(page, ">3 min</td>"));
  EXPECT_TRUE(has(page, ">2 h 30 min</td>"));
  EXPECT_TRUE(has(page, "2 waiting"));
}

// A slot busy past the warning time says so; a lost one says that instead.
TEST_F(StatusPage, LongBusyAndLostSlotsAreWarnedOf) {
  const std::string busyOver = R"(<span class="badge busy">busy over 8 h</span>)";
  EXPECT_FALSE(has(render(), busyOver));  // 12 minutes

  // A reference into the snapshot, so each later render sees the changes made through it.
  SlotView& slot = snapshot_.slots[0];
  slot.assignedAt = at("2026-12-15T02:00:00Z");
  // From 02:00 to 10:30 is 8 h 30 min, past the default of 8 h but short of the 9 h set in the
  // next call.
  EXPECT_TRUE(has(render(), ">8 h 30 min " + busyOver + "</td>"));
  const std::string laterWarning =
      renderStatusPage(snapshot_, decisions_, {.busyWarnAfter = std::chrono::hours(9)});
  EXPECT_FALSE(has(laterWarning, "busy over")) << laterWarning;

  slot.lost = true;
  const std::string page = render();
  // The slot is still kBusy and past the warning time, yet lost wins over both: neither the plain
  // busy badge nor the long-busy one may appear.
  EXPECT_FALSE(has(page, busyOver));
  EXPECT_FALSE(has(page, R"(<span class="badge busy">busy</span>)"));
  EXPECT_TRUE(has(page, R"(<span class="badge bad">lost</span> <span class="muted">stopped )"
                        R"(answering; its request went back to the queue</span>)"));
}

TEST_F(StatusPage, DecisionsNewestFirstWithTimeAndKind) {
  const std::string page = render();
  // Positions in the page stand for the order of the rows. The middle one needs no check of its
  // own: if it were missing, npos, the largest value, would fail the comparison with the last one.
  const std::size_t queued = page.find(R"(<span class="badge busy">queued</span>)");
  const std::size_t assigned = page.find(R"(<span class="badge info">assigned</span>)");
  const std::size_t failed = page.find(R"(<span class="badge bad">comment failed</span>)");
  ASSERT_NE(queued, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  EXPECT_LT(queued, assigned);
  EXPECT_LT(assigned, failed);
  EXPECT_TRUE(has(page, R"(10:29:00 <span class="muted">1 min ago</span>)"));
  // Another repository is named; a quote in it can leave neither the link
  // nor the text.
  EXPECT_TRUE(
      has(page, R"(href="https://git.example/other%22/repo/issues/7">other&quot;/repo#7</a>)"));
}

TEST_F(StatusPage, RefreshesItselfUnlessPaused) {
  const std::string refreshing = render(true);
  // The refresh is a meta tag because the page has no scripts. Pausing is a link to the same page
  // with refresh=0, and resuming is a link without it.
  EXPECT_TRUE(has(refreshing, R"(<meta http-equiv="refresh" content="5">)"));
  EXPECT_TRUE(has(refreshing, R"(<a href="/?refresh=0">pause auto-refresh</a>)"));
  const std::string paused = render(false);
  EXPECT_FALSE(has(paused, "http-equiv=\"refresh\""));
  EXPECT_TRUE(has(paused, R"(<a href="/">resume</a>)"));

  // Only a value of exactly 0 pauses, wherever the parameter stands in the query; 00 still
  // refreshes.
  EXPECT_TRUE(refreshWanted("/"));
  EXPECT_TRUE(refreshWanted("/?refresh=1"));
  EXPECT_TRUE(refreshWanted("/?refresh=00"));
  EXPECT_FALSE(refreshWanted("/?refresh=0"));
  EXPECT_FALSE(refreshWanted("/?a=1&refresh=0"));
}

TEST_F(StatusPage, EmptyQueueAndNoDecisionsSaySo) {
  snapshot_.queue.clear();
  decisions_.clear();
  const std::string page = render();
  EXPECT_TRUE(has(page, "No requests waiting."));
  EXPECT_TRUE(has(page, "No decisions since the dispatcher started."));
}

TEST_F(StatusPage, ALargeStateIsShownBoundedWithTheRestLinked) {
  std::string longText;
  // Each é is two bytes in UTF-8, so a limit counted in bytes would cut at half the expected
  // length.
  for (int i = 0; i < 400; ++i) longText += "é";
  std::string cut;
  for (std::size_t i = 0; i < kStatusPageTextLimit; ++i) cut += "é";
  snapshot_.queue.clear();
  // Issues run from 1001 to 1060 and the page lists the first 50, so 1050 is the last one shown
  // and 10 remain. The decisions below run from 2001 to 2100 and end at 2050 in the same way.
  for (int i = 1; i <= 60; ++i) {
    WakeupEvent evt{.event = "issue_comment", .repo = "quillfen/ostik", .issue = 1000 + i};
    snapshot_.queue.push_back(
        QueueEntry{.work = {evt, longText}, .queuedAt = at("2026-12-15T10:00:00Z")});
  }
  decisions_.clear();
  for (int i = 1; i <= 100; ++i) {
    decisions_.push_back(Decision{at("2026-12-15T10:00:00Z"), DecisionKind::kQueued, "",
                                  "quillfen/ostik", 2000 + i, longText});
  }
  const std::string page = render();

  EXPECT_TRUE(has(page, "<td class=\"text\">" + cut + "…</td>"));
  // Together with the line above this fixes the cut exactly: the limit in characters, then the
  // ellipsis, and not one character more.
  EXPECT_FALSE(has(page, cut + "é"));
  EXPECT_TRUE(has(page, "60 waiting, oldest first"));
  EXPECT_TRUE(has(page, ">#1050<"));
  EXPECT_FALSE(has(page, ">#1051<"));
  EXPECT_TRUE(has(page, "10 more not shown: <a href=\"/queue\">/queue</a> lists the oldest 100."));
  EXPECT_TRUE(has(page, "newest 50 of the last 100"));
  EXPECT_TRUE(has(page, ">#2050<"));
  EXPECT_FALSE(has(page, ">#2051<"));
  // Long texts and long lists are both cut, so even this state has to fit in 160 KiB.
  EXPECT_LT(page.size(), 160u * 1024);

  // A text at the limit is shown whole.
  snapshot_.queue.resize(1);
  // Exactly at the limit there must be no ellipsis, which guards against an off-by-one in the cut.
  snapshot_.queue[0].work.intent = cut;
  decisions_.clear();
  const std::string small = render();
  EXPECT_TRUE(has(small, "<td class=\"text\">" + cut + "</td>"));
  EXPECT_FALSE(has(small, "more not shown"));
  EXPECT_TRUE(has(small, "last 100, newest first"));
}

TEST_F(StatusPage, AFailingSaveIsShownAsABanner) {
  EXPECT_FALSE(has(render(), "The state file is behind."));
  // Only the flag is set; the other options keep their defaults, so the banner does not depend on
  // them.
  const std::string page = renderStatusPage(snapshot_, decisions_, {.saveFailing = true});
  EXPECT_TRUE(has(page, "<section class=\"bad\"><strong>The state file is behind.</strong>"));
}

TEST(ForgejoLink, OnlySafeLinks) {
  // An empty want means that no link may be made.
  struct Case {
    const char* base;
    const char* repo;
    const char* kind;
    int64_t number;
    const char* want;
  };
  // Trailing slashes of the base are dropped, and owner and name are percent-encoded separately so
  // that the slash between them survives. The refusals cover a number of 0, a repository that is
  // not exactly two non-empty parts, and a base that is not http or https. A part of ".." is
  // refused because encoding leaves dots alone and a browser would climb out of the path.
  const Case cases[] = {
      {"https://git.example", "quillfen/ostik", "issues", 42,
       "https://git.example/quillfen/ostik/issues/42"},
      {"http://git.example:3000//", "quillfen/ostik", "pulls", 7,
       "http://git.example:3000/quillfen/ostik/pulls/7"},
      {"https://git.example", "a b/c?d#e", "issues", 1,
       "https://git.example/a%20b/c%3Fd%23e/issues/1"},
      {"https://git.example", "quillfen/ostik", "issues", 0, ""},
      {"https://git.example", "noslash", "issues", 1, ""},
      {"https://git.example", "a/b/c", "issues", 1, ""},
      {"https://git.example", "../x", "issues", 1, ""},
      {"https://git.example", "x/..", "issues", 1, ""},
      {"https://git.example", "/x", "issues", 1, ""},
      {"javascript:alert(1)//", "a/b", "issues", 1, ""},
      {"", "a/b", "issues", 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forgejoLink(c.base, c.repo, c.kind, c.number), c.want) << c.base << " " << c.repo;
  }
}

TEST(DecisionLog, KeepsTheLastHundredNewestFirst) {
  DecisionLog log;
  // Of the details 0 to 149 the first 50 are dropped; 50 to 149 remain, which is 100, with 149 in
  // front.
  for (int i = 0; i < 150; ++i) {
    log.add(Decision{Timestamp(), DecisionKind::kQueued, "", "r/r", i, std::to_string(i)});
  }
  const std::vector<Decision> kept = log.newestFirst();
  ASSERT_EQ(kept.size(), kDecisionMemory);
  EXPECT_EQ(kept.front().detail, "149");
  EXPECT_EQ(kept.back().detail, "50");
}

// A 60 KB intent is kept only as far as any view shows it, cut on a code
// point, and the page still marks it as cut.
TEST(DecisionLog, KeepsOnlyTheShowablePartOfALongDetail) {
  DecisionLog log;
  std::string detail;
  for (int i = 0; i < 20000; ++i) detail += "\xc3\xa9";  // é, two bytes each
  log.add(Decision{Timestamp(), DecisionKind::kQueued, "", "r/r", 1, detail});
  log.add(Decision{Timestamp(), DecisionKind::kQueued, "", "r/r", 2, "short"});
  const std::vector<Decision> kept = log.newestFirst();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].detail, "short");
  // The limit counts characters, so at two bytes each the kept text is twice as many bytes. The
  // log adds no ellipsis of its own; marking the cut is left to the page.
  EXPECT_EQ(kept[1].detail, detail.substr(0, 2 * kDecisionDetailLimit));
  // The log has to keep more than the page shows. Were the limits equal, a shortened detail would
  // just fit and the page would show it as if it were whole.
  static_assert(kStatusPageTextLimit < kDecisionDetailLimit);

  const std::string page = renderStatusPage(DispatcherSnapshot{}, kept, {});
  // The three bytes are the ellipsis in UTF-8, expected right after the last character the page
  // shows.
  EXPECT_NE(page.find(detail.substr(0, 2 * kStatusPageTextLimit) + "\xe2\x80\xa6"),
            std::string::npos);
}

}  // namespace
}  // namespace ostik::dispatcher
