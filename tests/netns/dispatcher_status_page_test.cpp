// The operator's views of a running `ostik dispatcher run`: the status page
// as a browser renders it (headless Chromium, inside this binary's network
// namespace like everything else here), /metrics as a scraper reads it,
// and `ostik dispatcher status`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/json.h"
#include "fakes/fake_forgejo.h"
#include "support/fake_http_server.h"
#include "support/free_port.h"
#include "support/prometheus_text.h"
#include "support/run_ostik.h"
#include "support/serve_fake.h"
#include "support/temp_dir.h"
#include "unit/dispatcher_fakes.h"

namespace ostik::dispatcher {
namespace {

using namespace std::chrono_literals;
using fakes::FakeSlot;
using ostik::testing::FakeAnswer;
using ostik::testing::FakeHttpServer;
using ostik::testing::freePort;
using ostik::testing::OstikProcess;
using ostik::testing::RunResult;
using ostik::testing::TempDir;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kHostileIntent = "<script>document.title='pwned'</script> tidy the docs";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A dispatcher with two slots: ostik-slot-1 busy on issue 42 with pull
// request 45 opened, ostik-slot-2 free but failing its identity check, so
// that two further requests wait in the queue (one with a hostile intent).
class OperatorViews : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.on("POST", "/register", FakeAnswer{201, "registered"});
    relay_.on("DELETE", "/register", FakeAnswer{204, ""});
    forgejo_.addUser("ostik-bot");
    const std::string token =
        forgejo_.addToken("ostik-bot", {"write:issue", "write:repository", "read:user"});
    forgejo_.addRepo("quillfen/ostik");
    for (int issue : {42, 43, 44}) forgejo_.addIssue("quillfen/ostik", issue);
    forgejo_.addIssue("quillfen/ostik", 45, {.isPull = true});
    served_ = ostik::testing::serveFake(forgejoServer_, forgejo_);
    two_.reportName("ostik-slot-7");

    dispatcher_ = std::make_unique<OstikProcess>(std::vector<std::string>{
        "dispatcher", "run", "--port", std::to_string(port_), "--relay", relay_.url(),
        "--forgejo-url", forgejoServer_.url(), "--forgejo-token", token, "--commenters", "any",
        "--state-file", (state_ / "state.json").string(), "--slot",
        "ostik-slot-1=" + one_.server.url(), "--slot", "ostik-slot-2=" + two_.server.url()});
    ASSERT_TRUE(dispatcher_->waitForErr(fmt::format("dispatcher: listening on :{}", port_), 15s))
        << dispatcher_->err();
    bool up = false;
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
      Result<HttpResponse> health = client_.get(local("/healthz"));
      up = health && health->status == 200;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << dispatcher_->err();
  }

  void TearDown() override {
    dispatcher_->signal(SIGTERM);
    RunResult result = dispatcher_->wait(45s);
    EXPECT_EQ(result.status, 0) << result.err;
  }

  std::string local(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  void post(const std::string& path, const std::string& body) {
    Result<HttpResponse> response = client_.postJson(local(path), body);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 200) << path << " " << body;
  }

  void request(int issue, const std::string& user, const std::string& intent) {
    post("/wakeup",
         fmt::format(R"({{"event":"issue_comment","repo":"quillfen/ostik","issue":{},)"
                     R"("user":{},"comment":{}}})",
                     issue, json::quoteString(user), json::quoteString("/claude " + intent)));
  }

  // One busy slot and two queued requests.
  void makeWork() {
    request(42, "mira", "fix the login redirect");
    post("/slot/opened-pr", R"({"slot":"ostik-slot-1","pr":45})");
    request(43, "tomas", "write the release notes");
    request(44, "mallory", kHostileIntent);
  }

  std::string metricsText() {
    Result<HttpResponse> response = client_.get(local("/metrics"));
    EXPECT_TRUE(response.ok());
    return response ? response->body : "";
  }

  TempDir state_;
  FakeHttpServer relay_;
  ostik::fakes::FakeForgejo forgejo_;  // outlives the server that answers with it
  FakeHttpServer forgejoServer_;
  ostik::testing::ServedFake served_{nullptr};  // ends before the fake and its server
  FakeSlot one_{"ostik-slot-1"};
  FakeSlot two_{"ostik-slot-2"};
  int port_ = freePort();
  HttpClient client_{20s};
  std::unique_ptr<OstikProcess> dispatcher_;
};

TEST_F(OperatorViews, StatusPageInAHeadlessBrowser) {
  if (!std::filesystem::exists(kChromium))
    GTEST_SKIP() << kChromium << " missing: scripts/bootstrap";
  makeWork();

  // Chromium runs as root here, so without its sandbox; a fresh profile,
  // and nothing that would reach out on its own.
  TempDir profile;
  const std::vector<std::string> common = {"--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-quic",
                                           "--no-first-run",
                                           "--disable-background-networking",
                                           "--disable-sync",
                                           "--disable-component-update",
                                           "--user-data-dir=" + profile.str()};
  auto chromium = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(local("/"));
    return ostik::testing::runOstik(args, {.timeout = 90s, .binary = kChromium});
  };

  RunResult dom = chromium({"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  const std::string& page = dom.out;
  // The script in the intent stayed text: it neither ran (the title is
  // ours) nor became an element.
  EXPECT_TRUE(has(page, "<title>ostik dispatcher — quillfen/ostik</title>")) << page;
  EXPECT_FALSE(has(page, "<script")) << page;
  EXPECT_TRUE(has(page, "&lt;script&gt;document.title='pwned'&lt;/script&gt; tidy the docs"))
      << page;
  EXPECT_TRUE(has(page, R"(<span class="badge busy">busy</span>)"));
  EXPECT_TRUE(has(page, R"(<span class="badge free">free</span>)"));
  const std::string issues = forgejoServer_.url() + "/quillfen/ostik/";
  EXPECT_TRUE(has(page, "href=\"" + issues + "issues/42\">#42</a>")) << page;
  EXPECT_TRUE(has(page, "href=\"" + issues + "pulls/45\">#45</a>")) << page;
  EXPECT_TRUE(has(page, "write the release notes"));
  EXPECT_TRUE(has(page, "2 waiting"));
  EXPECT_LT(page.find("#43</a>"), page.find("#44</a>"));  // the queue oldest first
  EXPECT_TRUE(has(page, R"(<span class="badge bad">identity check failed</span>)"));
  EXPECT_TRUE(has(page, R"(<span class="badge info">assigned</span>)"));

  const std::filesystem::path dir = std::filesystem::path(OSTIK_BUILD_DIR) / "test-output";
  std::filesystem::create_directories(dir);
  const std::filesystem::path picture = dir / "status-page.png";
  std::filesystem::remove(picture);
  RunResult shot = chromium({"--window-size=1280,900", "--screenshot=" + picture.string()});
  ASSERT_EQ(shot.status, 0) << shot.err;
  ASSERT_TRUE(std::filesystem::exists(picture));
  EXPECT_GT(std::filesystem::file_size(picture), 10000u);
  std::cout << "status page screenshot: " << picture.string() << "\n";

  // The same page for a system in dark mode.
  const std::filesystem::path dark = dir / "status-page-dark.png";
  std::filesystem::remove(dark);
  RunResult darkShot =
      chromium({"--force-dark-mode", "--window-size=1280,900", "--screenshot=" + dark.string()});
  ASSERT_EQ(darkShot.status, 0) << darkShot.err;
  EXPECT_TRUE(std::filesystem::exists(dark));
  std::cout << "status page screenshot, dark: " << dark.string() << "\n";
}

TEST_F(OperatorViews, MetricsReadAsAScraperReadsThem) {
  const testing::Exposition before = testing::parsePrometheusText(metricsText());
  ASSERT_TRUE(before.problems.empty()) << ::testing::PrintToString(before.problems);
  makeWork();
  const testing::Exposition after = testing::parsePrometheusText(metricsText());
  ASSERT_TRUE(after.problems.empty()) << ::testing::PrintToString(after.problems);

  // Every family typed and explained; no counter fell between the scrapes.
  ASSERT_EQ(before.families.size(), after.families.size());
  int rose = 0;
  for (const testing::Family& family : after.families) {
    SCOPED_TRACE(family.name);
    EXPECT_TRUE(family.name.starts_with("ostik_"));
    EXPECT_FALSE(family.help.empty());
    if (family.type != "counter" && family.type != "histogram") continue;
    for (const testing::Sample& sample : family.samples) {
      const double* earlier = before.value(sample.name, sample.labels);
      const double previous = earlier ? *earlier : 0;
      EXPECT_GE(sample.value, previous) << sample.name;
      if (sample.value > previous) ++rose;
    }
  }
  EXPECT_GT(rose, 5);
  EXPECT_EQ(*after.value("ostik_events_received_total", {{"type", "issue_comment"}}), 3);
  EXPECT_EQ(*after.value("ostik_slots_busy"), 1);
  EXPECT_EQ(*after.value("ostik_slots_configured"), 2);
  EXPECT_EQ(*after.value("ostik_queue_length"), 2);
  EXPECT_EQ(*after.value("ostik_queued_requests_total"), 2);
  EXPECT_EQ(*after.value("ostik_dispatch_duration_seconds_count"), 3);
}

TEST_F(OperatorViews, StatusCommandPrintsTheTableAndTheJson) {
  makeWork();
  const std::string port = std::to_string(port_);
  RunResult table = ostik::testing::runOstik({"dispatcher", "status", "--dispatcher-port", port});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(has(table.out, "SLOT          STATUS  ISSUE              SINCE  PR\n")) << table.out;
  // Busy for a few seconds by now.
  EXPECT_TRUE(std::regex_search(
      table.out, std::regex("\nostik-slot-1  busy    quillfen/ostik#42  [0-9] s +#45\n")))
      << table.out;
  EXPECT_TRUE(has(table.out, "ostik-slot-2  free    —                  —      —\n")) << table.out;
  EXPECT_TRUE(has(table.out, "1  quillfen/ostik#43  tomas    write the release notes\n"))
      << table.out;
  EXPECT_TRUE(has(table.out, std::string("2  quillfen/ostik#44  mallory  ") + kHostileIntent))
      << table.out;

  RunResult asJson =
      ostik::testing::runOstik({"dispatcher", "status", "--dispatcher-port", port, "--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  Result<json::Value> parsed = json::parse(asJson.out);
  ASSERT_TRUE(parsed.ok() && parsed->isObject()) << asJson.out;
  ASSERT_EQ(parsed->asObject().size(), 2u);
  EXPECT_EQ(parsed->asObject()[0].first, "slots");
  EXPECT_EQ(parsed->asObject()[1].first, "queue");
  // The answers as the dispatcher gave them.
  EXPECT_TRUE(has(asJson.out, R"({"slots":{"queue_length":2,"slots":{"ostik-slot-1":)"));
  EXPECT_TRUE(has(asJson.out, R"(\u003cscript\u003e)"));
}

TEST(DispatcherStatus, NoDispatcherIsOneClearLineAndExitOne) {
  const int closed = freePort();
  RunResult down = ostik::testing::runOstik(
      {"dispatcher", "status", "--dispatcher-port", std::to_string(closed)});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  std::string last = down.err;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') + 1);
  EXPECT_EQ(last.rfind(fmt::format("no dispatcher answers on 127.0.0.1:{}: Get ", closed), 0), 0u)
      << down.err;
}

}  // namespace
}  // namespace ostik::dispatcher
