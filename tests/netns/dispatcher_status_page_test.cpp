// The operator's views of a running `ostik dispatcher run`: the status page
// as a browser renders it (headless Chromium, inside this binary's network
// namespace like everything else here), /metrics as a scraper reads it and
// as a real Prometheus (Debian's) scrapes it with the alert rules the
// package ships, and `ostik dispatcher status`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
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

// Each path is checked at the top of the test that runs the program, so a machine without it skips
// that test instead of failing it.
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kPrometheus = "/usr/bin/prometheus";
// The script would change the document title if it ran, which gives the browser test something
// visible to check. The plain words after it must survive in every view.
constexpr const char* kHostileIntent = "<script>document.title='pwned'</script> tidy the docs";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A dispatcher with two slots: ostik-slot-1 busy on issue 42 with pull
// request 45 opened, ostik-slot-2 free but failing its identity check, so
// that two further requests wait in the queue (one with a hostile intent).
class OperatorViews : public ::testing::Test {
 protected:
  // The fakes have to be serving before the process starts, because their addresses go on its
  // command line. When an ASSERT here fails, the test body is skipped but TearDown still runs; the
  // process is created before the first ASSERT, so TearDown has one to signal.
  void SetUp() override {
    relay_.on("POST", "/register", FakeAnswer{201, "registered"});
    relay_.on("DELETE", "/register", FakeAnswer{204, ""});
    forgejo_.addUser("ostik-bot");
    const std::string token =
        forgejo_.addToken("ostik-bot", {"write:issue", "write:repository", "read:user"});
    forgejo_.addRepo("quillfen/ostik");
    for (int issue : {42, 43, 44}) forgejo_.addIssue("quillfen/ostik", issue);
    // Forgejo numbers issues and pull requests in one sequence, so 45 has to be marked as a pull.
    // The page is expected to link it under pulls/45, while 42 goes under issues/42.
    forgejo_.addIssue("quillfen/ostik", 45, {.isPull = true});
    served_ = ostik::testing::serveFake(forgejoServer_, forgejo_);
    // This server is configured below as ostik-slot-2 but reports another name, and that mismatch
    // fails the identity check. Without it the slot could take issue 43 and the queue would hold
    // one request instead of two.
    two_.reportName("ostik-slot-7");

    // The state file sits in the fixture's own directory and googletest builds a new fixture for
    // each test, so no test starts with another's queue.
    dispatcher_ = std::make_unique<OstikProcess>(
        std::vector<std::string>{"dispatcher",       "run",
                                 "--port",           std::to_string(port_),
                                 "--relay",          relay_.url(),
                                 "--forgejo-url",    forgejoServer_.url(),
                                 "--forgejo-token",  token,
                                 "--commenters",     "any",
                                 "--confirm-events", "off",
                                 "--state-file",     (state_ / "state.json").string(),
                                 "--slot",           "ostik-slot-1=" + one_.server.url(),
                                 "--slot",           "ostik-slot-2=" + two_.server.url()});
    ASSERT_TRUE(dispatcher_->waitForErr(fmt::format("dispatcher: listening on :{}", port_), 15s))
        << dispatcher_->err();
    // Polls up to 100 times with 50 ms between tries, about 5 s plus the time of the requests. A
    // failed connection counts as not up yet, so the tests start only after a request has really
    // been answered.
    bool up = false;
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
      Result<HttpResponse> health = client_.get(local("/healthz"));
      up = health && health->status == 200;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << dispatcher_->err();
  }

  // Every test on this fixture also checks the shutdown: after SIGTERM the dispatcher must exit
  // with status 0.
  void TearDown() override {
    dispatcher_->signal(SIGTERM);
    RunResult result = dispatcher_->wait(45s);
    EXPECT_EQ(result.status, 0) << result.err;
  }

  std::string local(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // The ASSERT leaves only this function, not the calling test. It is there so that the status is
  // not read from a response that never came.
  void post(const std::string& path, const std::string& body) {
    Result<HttpResponse> response = client_.postJson(local(path), body);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 200) << path << " " << body;
  }

  // Both strings go through quoteString, so quotes or markup in an intent cannot break the JSON.
  // The doubled braces are fmt's escape for single ones. For example, request(42, "mira", "fix the
  // login redirect") sends issue 42 with the comment "/claude fix the login redirect".
  void request(int issue, const std::string& user, const std::string& intent) {
    post("/wakeup",
         fmt::format(R"({{"event":"issue_comment","repo":"quillfen/ostik","issue":{},)"
                     R"("user":{},"comment":{}}})",
                     issue, json::quoteString(user), json::quoteString("/claude " + intent)));
  }

  // One busy slot and two queued requests.
  void makeWork() {
    // The order matters. Issue 42 comes first and takes the one usable slot, the pull request is
    // then reported for that busy slot, and 43 is queued ahead of 44. The tests count on the
    // totals: three events, one busy slot, two waiting.
    request(42, "mira", "fix the login redirect");
    post("/slot/opened-pr", R"({"slot":"ostik-slot-1","pr":45})");
    request(43, "tomas", "write the release notes");
    request(44, "mallory", kHostileIntent);
  }

  // Uses EXPECT because googletest's ASSERT macros need a function returning void. After a failed
  // request the caller gets an empty text.
  std::string metricsText() {
    Result<HttpResponse> response = client_.get(local("/metrics"));
    EXPECT_TRUE(response.ok());
    return response ? response->body : "";
  }

  // Members are destroyed in reverse order of declaration, so the process handle goes first, then
  // the client and the fakes, and the state directory last.
  TempDir state_;
  FakeHttpServer relay_;
  ostik::fakes::FakeForgejo forgejo_;  // outlives the server that answers with it
  FakeHttpServer forgejoServer_;
  ostik::testing::ServedFake served_{nullptr};  // ends before the fake and its server
  FakeSlot one_{"ostik-slot-1"};
  FakeSlot two_{"ostik-slot-2"};
  // Picked when the fixture is constructed, so the command line, local() and the Prometheus scrape
  // target all name the same port.
  int port_ = freePort();
  HttpClient client_{20s};
  // A pointer because the process can start only in SetUp, once the token and the server addresses
  // exist.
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
  // Runs the browser to completion with the shared flags, then the extra ones, then the status
  // page's address. The runs share one profile directory, so they have to follow one another.
  auto chromium = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(local("/"));
    return ostik::testing::runOstik(args, {.timeout = 90s, .binary = kChromium});
  };

  // This prints the document as Chromium holds it after loading, not the bytes the server sent.
  // Text nodes are written out with angle brackets escaped and quotes left alone, which is why the
  // expected intent below has &lt; next to plain single quotes.
  RunResult dom = chromium({"--dump-dom"});
  ASSERT_EQ(dom.status, 0) << dom.err;
  const std::string& page = dom.out;
  // The script in the intent stayed text: it neither ran (the title is
  // ours) nor became an element.
  EXPECT_TRUE(has(page, "<title>ostik dispatcher — quillfen/ostik</title>")) << page;
  // This holds for the whole page, so giving the status page a script of its own would fail here
  // too.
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
  // The second slot is expected to carry this badge while still being shown as free.
  EXPECT_TRUE(has(page, R"(<span class="badge bad">identity check failed</span>)"));
  EXPECT_TRUE(has(page, R"(<span class="badge info">assigned</span>)"));

  // The pictures go under the build directory rather than a TempDir, so they can still be looked
  // at after the run.
  const std::filesystem::path dir = std::filesystem::path(OSTIK_BUILD_DIR) / "test-output";
  std::filesystem::create_directories(dir);
  const std::filesystem::path picture = dir / "status-page.png";
  // Removes the picture of an earlier run, so that finding the file afterwards proves this run
  // wrote it.
  std::filesystem::remove(picture);
  RunResult shot = chromium({"--window-size=1280,900", "--screenshot=" + picture.string()});
  ASSERT_EQ(shot.status, 0) << shot.err;
  ASSERT_TRUE(std::filesystem::exists(picture));
  // A lower bound that turns down an empty or nearly empty image; the content itself is not
  // compared.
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
    // Gauges may fall between scrapes, so only counters and histograms, whose samples accumulate,
    // are compared.
    if (family.type != "counter" && family.type != "histogram") continue;
    for (const testing::Sample& sample : family.samples) {
      // A labelled series may first appear after the work is done. It has no earlier value then,
      // and counts as having started at 0.
      const double* earlier = before.value(sample.name, sample.labels);
      const double previous = earlier ? *earlier : 0;
      EXPECT_GE(sample.value, previous) << sample.name;
      if (sample.value > previous) ++rose;
    }
  }
  // At least six samples must have grown, since counters that never moved would also pass the
  // check that none fell.
  EXPECT_GT(rose, 5);
  // These totals follow from makeWork: three wakeups, 42 on a slot, 43 and 44 queued. The duration
  // histogram is expected to count three as well, although only one request got a slot.
  EXPECT_EQ(*after.value("ostik_events_received_total", {{"type", "issue_comment"}}), 3);
  EXPECT_EQ(*after.value("ostik_slots_busy"), 1);
  EXPECT_EQ(*after.value("ostik_slots_configured"), 2);
  EXPECT_EQ(*after.value("ostik_queue_length"), 2);
  EXPECT_EQ(*after.value("ostik_queued_requests_total"), 2);
  EXPECT_EQ(*after.value("ostik_dispatch_duration_seconds_count"), 3);
}

// Debian's Prometheus, run inside this namespace on 127.0.0.1 with its own
// storage, scraping the dispatcher every second and evaluating the shipped
// alert rules: the exposition is read by the real thing, not only by our
// own strict reader.
TEST_F(OperatorViews, ARealPrometheusScrapesTheMetricsAndEvaluatesTheShippedRules) {
  if (!std::filesystem::exists(kPrometheus)) {
    GTEST_SKIP() << kPrometheus << " missing (Debian's prometheus package): scripts/bootstrap";
  }
  makeWork();
  // Read before Prometheus starts and compared with its series much later, so nothing in between,
  // scrapes included, may add a series to the page.
  const testing::Exposition ours = testing::parsePrometheusText(metricsText());
  ASSERT_TRUE(ours.problems.empty()) << ::testing::PrintToString(ours.problems);

  TempDir dir;
  // The path must be absolute if the rules are to be found: Prometheus resolves a relative rule
  // file against the directory of its configuration, which is the temporary one here.
  const std::string rules =
      (std::filesystem::path(OSTIK_SOURCE_DIR) / "packaging/prometheus/ostik-rules.yml").string();
  {
    // The enclosing block closes the stream, so the configuration is fully written before
    // Prometheus reads it.
    std::ofstream config(dir.path() / "prometheus.yml");
    config << fmt::format(
        "global:\n"
        "  scrape_interval: 1s\n"
        "  evaluation_interval: 1s\n"
        "rule_files:\n"
        "  - {}\n"
        "scrape_configs:\n"
        "  - job_name: ostik-dispatcher\n"
        "    static_configs:\n"
        "      - targets: ['127.0.0.1:{}']\n",
        rules, port_);
  }
  const int promPort = freePort();
  // Declared after dir and so destroyed before it, which keeps the configuration and storage in
  // place for as long as the process handle lives.
  ostik::testing::OstikProcess prometheus(
      {"--config.file=" + (dir.path() / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (dir.path() / "data").string(),
       fmt::format("--web.listen-address=127.0.0.1:{}", promPort), "--log.level=warn"},
      {.binary = kPrometheus});

  // The "data" of an API answer, null until Prometheus answers with success.
  auto api = [&](const std::string& path) -> json::Value {
    // A refused connection is normal while Prometheus starts. It gives null like any other
    // failure, so the loop below can simply ask again.
    Result<HttpResponse> answer = client_.get(fmt::format("http://127.0.0.1:{}{}", promPort, path));
    if (!answer || answer->status != 200) return nullptr;
    Result<json::Value> body = json::parse(answer->body);
    if (!body || !body->isObject()) return nullptr;
    const json::Value* status = body->find("status");
    const json::Value* data = body->find("data");
    if (status == nullptr || !status->isString() || status->asString() != "success" ||
        data == nullptr) {
      return nullptr;
    }
    return *data;
  };
  auto query = [&](const std::string& promql) {
    // PromQL is full of braces, quotes and plus signs, and a bare plus in a query string would be
    // read as a space.
    return api("/api/v1/query?query=" + text::percentEncode(promql, text::kUnreservedMarks));
  };
  // Each series of a vector answer: its labels (the name as __name__) and value.
  auto series = [](const json::Value& data) {
    std::vector<std::pair<std::map<std::string, std::string>, std::string>> out;
    // A null from api() ends as an empty list, which the wait loop takes as nothing scraped yet.
    const json::Value* result = data.isObject() ? data.find("result") : nullptr;
    if (result == nullptr || !result->isArray()) return out;
    for (const json::Value& one : result->asArray()) {
      std::map<std::string, std::string> labels;
      for (const auto& [name, value] : one.find("metric")->asObject()) {
        labels[name] = value.asString();
      }
      // Prometheus gives a sample as a pair of timestamp and value, with the value as a string.
      // That is why the checks below compare with "2" and not 2.
      out.emplace_back(std::move(labels), one.find("value")->asArray()[1].asString());
    }
    return out;
  };

  // Scraped at least once, and every rule evaluated: bounded by 60 s.
  const std::string ostikSeries = R"({__name__=~"ostik_.+",job="ostik-dispatcher"})";
  bool ready = false;
  for (int attempt = 0; attempt < 240 && !ready; ++attempt) {
    std::this_thread::sleep_for(250ms);
    const json::Value groups = api("/api/v1/rules");
    bool evaluated = groups.isObject();
    if (evaluated) {
      for (const json::Value& group : groups.find("groups")->asArray()) {
        for (const json::Value& rule : group.find("rules")->asArray()) {
          // A rule's health is "unknown" until its first evaluation and "err" when its expression
          // fails, so "ok" for each means that all of them ran.
          evaluated = evaluated && rule.find("health")->asString() == "ok";
        }
      }
    }
    ready = evaluated && !series(query(ostikSeries)).empty();
  }
  ASSERT_TRUE(ready) << prometheus.err();

  // The target is up, without a scrape error.
  const json::Value targets = api("/api/v1/targets");
  ASSERT_TRUE(targets.isObject());
  // A reference into targets, which therefore has to stay alive while active is used.
  const json::Array& active = targets.find("activeTargets")->asArray();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].find("health")->asString(), "up");
  EXPECT_EQ(active[0].find("lastError")->asString(), "");

  // Prometheus holds exactly the series our page gives, with their values.
  std::set<std::string> theirs;
  std::map<std::string, std::string> values;
  auto scraped = series(query(ostikSeries));
  for (auto& [labels, value] : scraped) {
    // Builds a comparable key from the name and labels, such as
    // "ostik_events_received_total,type=issue_comment". The job and instance labels are left out
    // because Prometheus adds them while scraping. The map yields labels sorted by name, and the
    // keys built from our page must have the same order to match.
    std::string key = labels["__name__"];
    for (const auto& [name, v] : labels) {
      if (name != "__name__" && name != "job" && name != "instance") key += "," + name + "=" + v;
    }
    theirs.insert(key);
    values[key] = value;
  }
  std::set<std::string> mine;
  for (const testing::Family& family : ours.families) {
    for (const testing::Sample& sample : family.samples) {
      // Takes the sample's name, not the family's: a histogram's series are stored under names
      // such as ostik_dispatch_duration_seconds_count.
      std::string key = sample.name;
      for (const auto& [name, v] : sample.labels) key += "," + name + "=" + v;
      mine.insert(key);
    }
  }
  // Equality of the sets catches both a series Prometheus did not take and one that only it has.
  EXPECT_EQ(theirs, mine);
  EXPECT_EQ(values["ostik_queue_length"], "2");
  EXPECT_EQ(values["ostik_slots_busy"], "1");
  EXPECT_EQ(values["ostik_events_received_total,type=issue_comment"], "3");
  EXPECT_EQ(values["ostik_save_failing"], "0");
  EXPECT_EQ(series(query(R"(up{job="ostik-dispatcher"})")).at(0).second, "1");

  // The shipped rules loaded, and none fires on a healthy dispatcher whose
  // queue is seconds old.
  std::set<std::string> alerts;
  const json::Value evaluated = api("/api/v1/rules");
  ASSERT_TRUE(evaluated.isObject());
  for (const json::Value& group : evaluated.find("groups")->asArray()) {
    for (const json::Value& rule : group.find("rules")->asArray()) {
      alerts.insert(rule.find("name")->asString());
      // An alert whose condition holds but whose waiting time has not passed is "pending", so this
      // rules that out too. Only alerting rules have a state, so a recording rule in the shipped
      // file would not fit this loop.
      EXPECT_EQ(rule.find("state")->asString(), "inactive") << rule.find("name")->asString();
    }
  }
  // The set is exact: adding, renaming or removing a shipped alert means changing this list.
  EXPECT_EQ(alerts, (std::set<std::string>{"OstikDispatcherDown", "OstikRefusalsRising",
                                           "OstikRequestWaitingOverAnHour", "OstikSavesFailing",
                                           "OstikSlotLost"}));

  prometheus.signal(SIGTERM);
  const RunResult ended = prometheus.wait(30s);
  EXPECT_FALSE(ended.timedOut);
}

TEST_F(OperatorViews, StatusCommandPrintsTheTableAndTheJson) {
  makeWork();
  const std::string port = std::to_string(port_);
  RunResult table = ostik::testing::runOstik({"dispatcher", "status", "--dispatcher-port", port});
  ASSERT_EQ(table.status, 0) << table.err;
  // Columns are as wide as their longest cell plus two spaces. "quillfen/ostik#42" has 17
  // characters, so ISSUE is padded to 19.
  EXPECT_TRUE(has(table.out, "SLOT          STATUS  ISSUE              SINCE  PR\n")) << table.out;
  // Busy for a few seconds by now.
  EXPECT_TRUE(std::regex_search(
      table.out, std::regex("\nostik-slot-1  busy    quillfen/ostik#42  [0-9] s +#45\n")))
      << table.out;
  // The dash takes three bytes in UTF-8 but must count as one column: 18 spaces follow it to fill
  // the 19 of ISSUE.
  EXPECT_TRUE(has(table.out, "ostik-slot-2  free    —                  —      —\n")) << table.out;
  EXPECT_TRUE(has(table.out, "1  quillfen/ostik#43  tomas    write the release notes\n"))
      << table.out;
  // The table prints the intent as it was typed; the JSON output below has its angle brackets
  // escaped.
  EXPECT_TRUE(has(table.out, std::string("2  quillfen/ostik#44  mallory  ") + kHostileIntent))
      << table.out;

  RunResult asJson =
      ostik::testing::runOstik({"dispatcher", "status", "--dispatcher-port", port, "--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  Result<json::Value> parsed = json::parse(asJson.out);
  ASSERT_TRUE(parsed.ok() && parsed->isObject()) << asJson.out;
  ASSERT_EQ(parsed->asObject().size(), 2u);
  // Looked up by position, so the order of the two keys is checked as well as their names.
  EXPECT_EQ(parsed->asObject()[0].first, "slots");
  EXPECT_EQ(parsed->asObject()[1].first, "queue");
  // The answers as the dispatcher gave them.
  EXPECT_TRUE(has(asJson.out, R"({"slots":{"queue_length":2,"slots":{"ostik-slot-1":)"));
  // Checked on the raw output, because parsing would turn the escapes back into angle brackets.
  EXPECT_TRUE(has(asJson.out, R"(\u003cscript\u003e)"));
}

TEST(DispatcherStatus, NoDispatcherIsOneClearLineAndExitOne) {
  // No fixture here, so no dispatcher is started, and the port is one that was just found free.
  const int closed = freePort();
  RunResult down = ostik::testing::runOstik(
      {"dispatcher", "status", "--dispatcher-port", std::to_string(closed)});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  std::string last = down.err;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  // If only one line is left, rfind gives npos, and npos + 1 wraps to 0, so the whole text is
  // kept.
  last = last.substr(last.rfind('\n') + 1);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the line begins with this text. What follows "Get " is left open.
  EXPECT_EQ(last.rfind(fmt::format("no dispatcher answers on 127.0.0.1:{}: Get ", closed), 0), 0u)
      << down.err;
}

}  // namespace
}  // namespace ostik::dispatcher
