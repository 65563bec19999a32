// Who may steer the dispatcher: the commenter gate on its own, and the
// protections as the served routes apply them.
#include "dispatcher/access_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/http_server.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher_fakes.h"
#include "support/prometheus_text.h"

namespace ostik::dispatcher {
namespace {

// The slots' own tokens under the secret "s3cret" (HMAC-SHA256 of the name).
const std::string kSlotOneToken =
    "a1d60169d84dc75c3584771e9e8c585ea695d304d1c89a4212224bd19959fbe9";
// The genuine token of ostik-slot-2. Tests also give it to ostik-slot-1, to check that a valid
// token proves nothing for a slot it does not belong to.
const std::string kSlotTwoToken =
    "106ed03ad0b028a1573cd781914c75e2a6ea12e0e54e70c89bf44a1858b6ddb3";

using namespace std::chrono_literals;
using forgejo::AccessLevel;
using forgejo::PermissionAnswer;

// Answers from a table, counting the calls; slow on request.
class TablePermissions : public forgejo::PermissionSource {
 public:
  // The call is counted before the delay and before any failure, so calls says how often the gate
  // asked, whatever came back. An outage wins over a forbidden answer, and both win over the
  // table. The repository is ignored, so a level holds for whichever one the gate asks about.
  Result<PermissionAnswer> permission(const std::string&, const std::string& user) override {
    ++calls;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (down) return Error("connection refused");
    if (forbidden) return PermissionAnswer{.kind = PermissionAnswer::Kind::kNotPermitted};
    auto it = levels.find(user);
    // An unknown user is a successful answer of kind kNotFound, not an error. The gate can
    // therefore tell "has no access" from "could not find out", which lead to different refusal
    // reasons.
    if (it == levels.end()) return PermissionAnswer{.kind = PermissionAnswer::Kind::kNotFound};
    return PermissionAnswer{.level = it->second};
  }

  // Read without a lock by concurrent calls, so a test fills it before the first check and leaves
  // it alone while checks run.
  std::map<std::string, AccessLevel> levels;
  // Atomic because the burst test reaches permission() from several threads at once.
  std::atomic<int> calls{0};
  std::chrono::milliseconds delay{0};
  bool down = false;
  bool forbidden = false;
};

// Each row combines a rule with a user and expects one verdict. The rows cover three sources of a
// decision: the access level, the names of slot accounts, and the list of named users, which
// overrides the other two.
TEST(CommenterGate, AsksForgejoAndAppliesTheRule) {
  auto source = std::make_shared<TablePermissions>();
  // ostik-slot-2 has write access here on purpose: its refusal under kWrite can then come only
  // from its being a slot account, not from a missing permission.
  source->levels = {{"reader", AccessLevel::kRead},
                    {"writer", AccessLevel::kWrite},
                    {"admin", AccessLevel::kAdmin},
                    {"owner", AccessLevel::kOwner},
                    {"ostik-slot-2", AccessLevel::kWrite}};
  struct Case {
    CommenterRule rule;
    std::string user;
    bool allowed;
  };
  // "stranger" is absent from the table, so kWrite refuses it while kAny lets it through.
  // "Ostik-Slot-7" is refused although no such slot is passed to the gate, which shows that the
  // name pattern counts, in either letter case. "my-slot" lacks that pattern and is refused
  // because it is passed as a slot name.
  const std::vector<Case> cases = {{CommenterRule::kWrite, "reader", false},
                                   {CommenterRule::kWrite, "writer", true},
                                   {CommenterRule::kWrite, "owner", true},
                                   {CommenterRule::kWrite, "stranger", false},
                                   {CommenterRule::kAdmin, "writer", false},
                                   {CommenterRule::kAdmin, "admin", true},
                                   {CommenterRule::kAny, "stranger", true},
                                   {CommenterRule::kWrite, "", false},
                                   // A slot's own account, whatever its access and the rule.
                                   {CommenterRule::kWrite, "ostik-slot-2", false},
                                   {CommenterRule::kAny, "Ostik-Slot-7", false},
                                   {CommenterRule::kAny, "my-slot", false},
                                   // Named users, whatever their access.
                                   {CommenterRule::kWrite, "Guest", true},
                                   {CommenterRule::kWrite, "ostik-slot-9", true}};
  for (const Case& c : cases) {
    // The list holds "guest" while the case asks as "Guest", so named users match without regard
    // to letter case. ostik-slot-9 is on the list too, and being named there outweighs looking
    // like a slot account.
    AccessRules rules{
        .commenters = c.rule, .allowUsers = {"guest", "ostik-slot-9"}, .permissions = source};
    // A new gate for each case keeps an answer remembered under one rule from deciding the next
    // case.
    CommenterGate gate(rules, {"my-slot"});
    EXPECT_EQ(gate.check("quillfen/ostik", c.user).allowed, c.allowed)
        << commenterRuleText(c.rule) << " " << c.user;
  }
}

// The form of the name is judged before the rule, the list of named users and the permission
// source. Even kAny refuses these names, and so does the list that contains "two words".
TEST(CommenterGate, AnAuthorThatIsNoForgejoLoginIsRefusedWithoutAsking) {
  auto source = std::make_shared<TablePermissions>();
  source->levels = {{std::string(40, 'w'), AccessLevel::kWrite}};
  // What invalid UTF-8 in an event's user becomes once read: U+FFFD each.
  std::string replaced;
  // Each U+FFFD is three bytes in UTF-8, so this name is 20,000 characters and 60,000 bytes long.
  for (int i = 0; i < 20000; ++i) replaced += "\xef\xbf\xbd";
  const std::vector<std::string> users = {std::string(41, 'w'), replaced,        "\xef\xbf\xbd",
                                          "two words",          "@ana:quillfen", "mira\xff"};
  for (CommenterRule rule : {CommenterRule::kAny, CommenterRule::kWrite}) {
    AccessRules rules{.commenters = rule, .allowUsers = {"two words"}, .permissions = source};
    CommenterGate gate(rules, {});
    for (const std::string& user : users) {
      const CommenterGate::Verdict verdict = gate.check("quillfen/ostik", user);
      EXPECT_FALSE(verdict.allowed) << user.size();
      EXPECT_EQ(verdict.reason, RefusalReason::kInvalidUser) << user.size();
      // The reason text must not carry the whole name: with the 60,000 byte user it still has to
      // stay below 1,000 bytes.
      EXPECT_LT(verdict.why.size(), 1000u);
    }
    // Refused names leave nothing in the cache, so a stream of invalid authors cannot grow it.
    EXPECT_EQ(gate.cachedBytes(), 0u);
    // The longest valid login is asked about as before.
    EXPECT_EQ(gate.check("quillfen/ostik", std::string(40, 'w')).allowed, true);
  }
  // One call for both rules together: kAny accepts the 40-character login without asking, kWrite
  // asks once, and none of the invalid names reaches the source.
  EXPECT_EQ(source->calls.load(), 1);
}

// Fills the cache with long keys until older answers have to give way, then checks both sides: the
// size stays under the limit and the cache still saves calls.
TEST(CommenterGate, RememberedAnswersStayWithinTheirBytes) {
  auto source = std::make_shared<TablePermissions>();
  source->levels = {{"writer", AccessLevel::kWrite}};
  AccessRules rules{.commenters = CommenterRule::kWrite, .permissions = source};
  CommenterGate gate(rules, {});
  // Long but valid: the longest logins, on a repository with a long name
  // (a dispatcher that accepts any repository asks about whatever comes).
  const std::string repo = "owner/" + std::string(3000, 'r');
  std::size_t most = 0;
  for (int i = 0; i < 2000; ++i) {
    // Pads the number with zeros on the left to 40 characters, so 7 becomes 39 zeros and a 7.
    // Every round thus brings a new valid login that no earlier answer can serve.
    const std::string user = fmt::format("{:0>40}", i);
    EXPECT_FALSE(gate.check(repo, user).allowed);
    // Sampled after every check, because the size may fall again when answers are dropped and the
    // final value alone could miss the peak.
    most = std::max(most, gate.cachedBytes());
  }
  EXPECT_LE(most, kCommenterCacheBytes);
  // Without this lower bound a cache that stored nothing, or a loop too short to fill it, would
  // pass the check above.
  EXPECT_GT(most, kCommenterCacheBytes / 2);
  // Still a cache: a fresh answer is not asked for again.
  const int calls = source->calls.load();
  // The first question about "writer" costs one call and the second none, even though the cache
  // has just been under pressure.
  EXPECT_TRUE(gate.check(repo, "writer").allowed);
  EXPECT_TRUE(gate.check(repo, "writer").allowed);
  EXPECT_EQ(source->calls.load(), calls + 1);
}

// Covers three ways a call is saved or needed: joining a question under way, reusing a remembered
// answer, and asking again once the lifetime has passed.
TEST(CommenterGate, ABurstCostsOneCallPerUserUntilTheAnswerIsStale) {
  auto source = std::make_shared<TablePermissions>();
  source->levels = {{"writer", AccessLevel::kWrite}, {"reader", AccessLevel::kRead}};
  // Long enough for the eight threads below to meet the first call while it is still running. One
  // that starts later finds the fresh grant instead, so the count stays at one either way.
  source->delay = 100ms;
  AccessRules rules{.commenters = CommenterRule::kWrite,
                    .permissions = source,
                    .grantTtl = 300ms,
                    .refusalTtl = 300ms};
  CommenterGate gate(rules, {});

  // Concurrent questions about one user share the call under way.
  std::vector<std::future<bool>> burst;
  for (int i = 0; i < 8; ++i) {
    burst.push_back(std::async(std::launch::async,
                               [&] { return gate.check("quillfen/ostik", "writer").allowed; }));
  }
  // Collecting each future also makes sure that no thread still uses the gate, which the lambdas
  // hold by reference.
  for (auto& f : burst) EXPECT_TRUE(f.get());
  EXPECT_EQ(source->calls.load(), 1);
  EXPECT_FALSE(gate.check("quillfen/ostik", "reader").allowed);
  EXPECT_FALSE(gate.check("quillfen/ostik", "reader").allowed);
  // One call for the writer burst and one for the two reader checks: refusals are remembered as
  // well as grants.
  EXPECT_EQ(source->calls.load(), 2);

  // Longer than the 300 ms lifetime, so the writer's grant has expired and the next check must
  // make the third call.
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(gate.check("quillfen/ostik", "writer").allowed);
  EXPECT_EQ(source->calls.load(), 3);
}

// Two ways of not knowing, an unreachable Forgejo and an account that may not ask, both end in a
// refusal with the same reason. A user with write access is refused too while the answer cannot be
// had.
TEST(CommenterGate, RefusesWhenForgejoCannotTell) {
  auto source = std::make_shared<TablePermissions>();
  source->levels = {{"writer", AccessLevel::kWrite}};
  source->down = true;
  AccessRules rules{.commenters = CommenterRule::kWrite, .permissions = source};
  CommenterGate gate(rules, {});
  CommenterGate::Verdict down = gate.check("quillfen/ostik", "writer");
  EXPECT_FALSE(down.allowed);
  EXPECT_EQ(down.reason, RefusalReason::kPermissionUnknown);
  // The source's own error text has to reach the verdict, so that an outage can be told from a
  // missing permission.
  EXPECT_NE(down.why.find("connection refused"), std::string::npos) << down.why;

  // Forgejo does not let our account ask: said once in the log.
  source->down = false;
  source->forbidden = true;
  fakes::LogCapture log;
  // Three different users, so that each check needs its own answer and a remembered one cannot be
  // what keeps the log short.
  for (const char* user : {"a", "b", "c"}) {
    CommenterGate::Verdict refused = gate.check("quillfen/ostik", user);
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.reason, RefusalReason::kPermissionUnknown);
  }
  int mentions = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("admin rights on the repository, or run with --commenters any") !=
        std::string::npos) {
      ++mentions;
    }
  }
  EXPECT_EQ(mentions, 1);
}

// ---------------------------------------------------------------- served

class Guarded : public ::testing::Test {
 protected:
  // Builds a dispatcher with every protection on: only the watched repository, commenters with
  // write access, and a secret for the slot and operator routes. The slot holds the token that
  // belongs to its name, because with a secret set the dispatcher sends nothing to a slot that
  // cannot prove itself.
  void SetUp() override {
    permissions_ = std::make_shared<TablePermissions>();
    permissions_->levels = {{"writer", AccessLevel::kWrite}, {"reader", AccessLevel::kRead}};
    slot_.server.on("POST", "/wakeup", testing::FakeAnswer{200, ""});
    slot_.holdToken(kSlotOneToken);
    commenter_ = std::make_shared<fakes::RecordingCommenter>();
    d_ = std::make_unique<Dispatcher>(Dispatcher::Options{
        .selfUrl = "http://10.1.2.3:18081",
        .slots = {slot_.config()},
        .commenter = commenter_,
        .repo = "quillfen/ostik",
        .access = AccessRules{.watchedOnly = true,
                              .commenters = CommenterRule::kWrite,
                              .apiToken = "s3cret",
                              .permissions = permissions_},
    });
    served_ = std::make_unique<fakes::ServedRoutes>(*d_);
  }
  // The routes go first, so that no new request can start work while the dispatcher finishes what
  // is already running.
  void TearDown() override {
    served_.reset();
    d_->waitForBackgroundTasks(15s);
  }

  // A failed call marks the test as failed and yields an empty response, so the caller's
  // comparison never reads through an error.
  HttpResponse post(const std::string& path, const std::string& body, HttpHeaders headers = {}) {
    Result<HttpResponse> response = client_.postJson(served_->url(path), body, std::move(headers));
    EXPECT_TRUE(response.ok()) << response.error().message();
    return response ? *response : HttpResponse{};
  }
  // The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. Raw
  // bytes pass unchanged, which the forged author test relies on. Doubled braces are how fmt
  // writes a literal brace.
  std::string comment(const std::string& repo, const std::string& user, const std::string& text) {
    return fmt::format(R"({{"event":"issue_comment","repo":"{}","issue":7,"user":"{}",)"
                       R"("comment":"{}"}})",
                       repo, user, text);
  }
  // Reads the counter from the metrics text, as a scraper would. A missing sample fails the test,
  // so a reason must be exposed even while its count is still 0.
  uint64_t refused(const std::string& reason) {
    const testing::Exposition metrics = testing::parsePrometheusText(d_->metricsText());
    const double* value = metrics.value("ostik_requests_refused_total", {{"reason", reason}});
    EXPECT_NE(value, nullptr) << reason;
    return value ? static_cast<uint64_t>(*value) : 0;
  }

  // Members are destroyed in reverse order, so the routes go before the dispatcher they refer to,
  // and the dispatcher before the slot it calls.
  std::shared_ptr<TablePermissions> permissions_;
  fakes::FakeSlot slot_{"ostik-slot-1"};
  std::shared_ptr<fakes::RecordingCommenter> commenter_;
  std::unique_ptr<Dispatcher> d_;
  std::unique_ptr<fakes::ServedRoutes> served_;
  HttpClient client_{10s};
};

// Refused wakeups still answer 200, so the test looks for the refusal in the counters and
// decisions and for the absence of slot calls and comments. The token-guarded routes answer 401
// instead.
TEST_F(Guarded, ForgedRequestsAreRefusedAndGenuineOnesServed) {
  fakes::LogCapture log;
  // Foreign repository, a reader, a slot's own account: nothing happens.
  EXPECT_EQ(post("/wakeup", comment("victim-org/secret-repo", "writer", "/claude stop")).status,
            200);
  EXPECT_EQ(post("/wakeup", comment("quillfen/ostik", "reader", "/claude do it")).status, 200);
  EXPECT_EQ(post("/wakeup", comment("quillfen/ostik", "ostik-slot-1", "/claude do it")).status,
            200);
  EXPECT_EQ(
      post("/wakeup", R"({"event":"pull_request_closed","repo":"victim-org/x","issue":7})").status,
      200);
  EXPECT_TRUE(slot_.wakeups().empty());
  EXPECT_TRUE(commenter_->posted().empty());
  // The foreign comment and the foreign pull request close; the writer's access does not help in
  // another repository.
  EXPECT_EQ(refused("foreign_repository"), 2u);
  // The reader, whose level is too low, and ostik-slot-1, refused as a slot account.
  EXPECT_EQ(refused("commenter_not_permitted"), 2u);

  // Without the token the slot notices and broadcasts change nothing.
  EXPECT_EQ(post("/slot/free", R"({"slot":"ostik-slot-1"})").status, 401);
  EXPECT_EQ(post("/slot/opened-pr", R"({"slot":"ostik-slot-1","pr":3})").status, 401);
  EXPECT_EQ(post("/broadcast", R"({"message":"hi"})", {{"Authorization", "Bearer wrong"}}).status,
            401);
  // Two requests without a header and one with a wrong token share this reason.
  EXPECT_EQ(refused("missing_token"), 3u);
  EXPECT_TRUE(slot_.wakeups().empty());

  // The genuine ones.
  EXPECT_EQ(post("/wakeup", comment("Quillfen/Ostik", "writer", "/claude do it")).status, 200);
  ASSERT_EQ(slot_.wakeups().size(), 1u);
  // The slot gets its own token, never the secret, and none before it proved
  // who it is.
  EXPECT_EQ(slot_.wakeups()[0].header("Authorization"), "Bearer " + kSlotOneToken);
  EXPECT_EQ(slot_.server.requestsTo("/healthz")[0].header("Authorization"), "");
  EXPECT_EQ(commenter_->posted().size(), 1u);
  EXPECT_EQ(
      post("/slot/free", R"({"slot":"ostik-slot-1"})", {{"Authorization", "Bearer s3cret"}}).status,
      200);

  const std::vector<Decision> decisions = d_->recentDecisions();
  const auto refusals = std::count_if(decisions.begin(), decisions.end(), [](const Decision& d) {
    return d.kind == DecisionKind::kRefused;
  });
  // Two foreign repositories, two commenters and three missing tokens: 2 + 2 + 3 = 7. The accepted
  // requests add no refusal.
  EXPECT_EQ(refusals, 7);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find(kSlotOneToken), std::string::npos) << line;
  }
  const std::string protections = d_->protectionsJson();
  EXPECT_NE(protections.find(R"("api_token":true)"), std::string::npos) << protections;
  EXPECT_EQ(protections.find("s3cret"), std::string::npos) << protections;
}

// A slot's own token speaks for that slot alone; the secret for every slot
// and for the operator's routes.
TEST(SlotTokens, ASlotsTokenFreesOnlyThatSlot) {
  // Both slots hold their own tokens, because the broadcast further down is delivered only to
  // slots that prove themselves.
  fakes::FakeSlot one("ostik-slot-1");
  fakes::FakeSlot two("ostik-slot-2");
  one.holdToken(kSlotOneToken);
  two.holdToken(kSlotTwoToken);
  Dispatcher d(Dispatcher::Options{
      .selfUrl = "http://10.1.2.3:18081",
      .slots = {one.config(), two.config()},
      .commenter = std::make_shared<fakes::RecordingCommenter>(),
      .access = AccessRules{.apiToken = "s3cret"},
  });
  fakes::ServedRoutes served(d);
  const HttpClient client(10s);
  const std::string secret = "Bearer s3cret";
  const std::string ownOne = "Bearer " + kSlotOneToken;
  const std::string ownTwo = "Bearer " + kSlotTwoToken;
  struct Case {
    std::string path;
    std::string body;
    std::string authorization;
    int status;
  };
  // Authorization is judged before the body or the slot is looked at. For ostik-slot-9 slot one's
  // token gets 401 while the secret gets 404, and for "not json" the answers are 401 and 400. The
  // cases run in order on one dispatcher, so their effects add up for the checks after the loop.
  const std::vector<Case> cases = {
      {"/slot/free", R"({"slot":"ostik-slot-1"})", ownOne, 200},
      {"/slot/free", R"({"slot":"ostik-slot-2"})", ownOne, 401},
      {"/slot/free", R"({"slot":"ostik-slot-2"})", ownTwo, 200},
      {"/slot/free", R"({"slot":"ostik-slot-2"})", secret, 200},
      {"/slot/free", R"({"slot":"ostik-slot-9"})", ownOne, 401},
      {"/slot/free", R"({"slot":"ostik-slot-9"})", secret, 404},
      {"/slot/free", R"({"slot":""})", ownOne, 401},
      {"/slot/free", "not json", ownOne, 401},
      {"/slot/free", "not json", secret, 400},
      {"/slot/opened-pr", R"({"slot":"ostik-slot-2","pr":5})", ownOne, 401},
      {"/slot/opened-pr", R"({"slot":"ostik-slot-1","pr":5})", ownOne, 200},
      // The secret is a token; the name of a slot is not.
      {"/slot/free", R"({"slot":"ostik-slot-1"})", "Bearer ostik-slot-1", 401},
      {"/broadcast", R"({"message":"hi"})", ownOne, 401},
      {"/broadcast", R"({"message":"hi"})", secret, 200},
  };
  for (const Case& c : cases) {
    Result<HttpResponse> response =
        client.postJson(served.url(c.path), c.body, {{"Authorization", c.authorization}});
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, c.status) << c.path << " " << c.body << " " << c.authorization;
  }
  // The accepted notice set 5 on slot one, while the refused one for slot two must have left its
  // value at 0.
  EXPECT_EQ(fakes::slotView(d, "ostik-slot-1").openedPr, 5);
  EXPECT_EQ(fakes::slotView(d, "ostik-slot-2").openedPr, 0);
  // The broadcast reached each slot with that slot's own token.
  ASSERT_EQ(one.wakeups().size(), 1u);
  // One wakeup each: the broadcast sent with slot one's token was refused, so only the one with
  // the secret went out.
  ASSERT_EQ(two.wakeups().size(), 1u);
  EXPECT_EQ(one.wakeups()[0].header("Authorization"), ownOne);
  EXPECT_EQ(two.wakeups()[0].header("Authorization"), ownTwo);
  d.waitForBackgroundTasks(15s);
}

// With a secret a slot's listener must prove that it holds the slot's token
// before anything secret is sent to its port; whoever else answers there
// gets a nonce and nothing more, and the request goes elsewhere.
TEST(SlotTokens, OnlyAListenerThatProvesItsTokenIsSentAnything) {
  // listen prepares the fake slot before the dispatcher exists; dispatched says whether the
  // request should reach it or end up in the queue.
  struct Case {
    std::string what;
    std::function<void(fakes::FakeSlot&)> listen;
    bool dispatched;
  };
  const Case cases[] = {
      {"holds the slot's token", [](fakes::FakeSlot& s) { s.holdToken(kSlotOneToken); }, true},
      {"gives no proof", [](fakes::FakeSlot&) {}, false},
      {"holds another slot's token", [](fakes::FakeSlot& s) { s.holdToken(kSlotTwoToken); }, false},
      {"holds the secret itself", [](fakes::FakeSlot& s) { s.holdToken("s3cret"); }, false},
      {"replays an old proof",
       [](fakes::FakeSlot& s) {
         // The proof is computed with the right token but for a fixed nonce. The dispatcher asks
         // with a nonce of its own, so an answer recorded earlier does not match.
         s.server.on(
             "GET", "/healthz",
             testing::FakeAnswer{
                 200, R"({"slot":"ostik-slot-1","status":"ok","proof":")" +
                          *identityProof(kSlotOneToken, "00112233445566778899aabbccddeeff") +
                          R"("})"});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeSlot slot("ostik-slot-1");
    c.listen(slot);
    Dispatcher d(Dispatcher::Options{
        .selfUrl = "http://10.1.2.3:18081",
        .slots = {slot.config("slot-forgejo-token")},
        .commenter = std::make_shared<fakes::RecordingCommenter>(),
        .access = AccessRules{.apiToken = "s3cret"},
    });
    fakes::LogCapture log;
    // True even when no slot takes the request, because queueing it also counts as handling it.
    ASSERT_TRUE(d.dispatchIssue("do it", fakes::issueComment(7)));
    EXPECT_EQ(slot.wakeups().size(), c.dispatched ? 1u : 0u);
    EXPECT_EQ(d.snapshot().queue.size(), c.dispatched ? 0u : 1u);
    // The question is a fresh nonce and nothing secret.
    const auto questions = slot.server.requestsTo("/healthz");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].header("Authorization"), "");
    EXPECT_TRUE(questions[0].target.starts_with("/healthz?nonce=")) << questions[0].target;
    // The nonce is 32 characters long.
    EXPECT_EQ(questions[0].target.size(), std::string("/healthz?nonce=").size() + 32);
    for (const testing::RecordedRequest& r : slot.server.requests()) {
      EXPECT_EQ(r.target.find(kSlotOneToken), std::string::npos);
      // Reads as an implication: the Forgejo token may appear in a body only in the case where the
      // slot proved itself.
      EXPECT_TRUE(c.dispatched || r.body.find("slot-forgejo-token") == std::string::npos);
    }
    if (!c.dispatched) {
      bool logged = false;
      for (const std::string& line : log.lines()) {
        logged = logged || line.find("identity not proven") != std::string::npos;
      }
      EXPECT_TRUE(logged);
    }
  }
}

// A busy slot's port taken over while its listener is down: follow-ups,
// stops and broadcasts reach it only after a proof, so they do not reach it.
TEST(SlotTokens, CallsToABusySlotProveItFirst) {
  fakes::FakeSlot slot("ostik-slot-1");
  slot.holdToken(kSlotOneToken);
  Dispatcher d(Dispatcher::Options{
      .selfUrl = "http://10.1.2.3:18081",
      .slots = {slot.config("slot-forgejo-token")},
      .commenter = std::make_shared<fakes::RecordingCommenter>(),
      .access = AccessRules{.apiToken = "s3cret"},
  });
  fakes::LogCapture log;
  // Marks the slot busy directly, without a dispatch, so that no identity check has happened
  // before the listener changes.
  fakes::setBusy(d, {.name = "ostik-slot-1", .issue = 7});
  // Someone else answers on the port now, naming the slot but proving nothing.
  slot.reportName("ostik-slot-1");
  // From here the request counts cover only the follow-up and the stop.
  slot.server.clearRequests();

  ASSERT_TRUE(d.dispatchIssue("more", fakes::issueComment(7)));
  ASSERT_TRUE(d.stopSlotForIssue("quillfen/ostik", 7));
  d.waitForBackgroundTasks(15s);
  EXPECT_TRUE(slot.wakeups().empty());
  // One check for the follow-up and one for the stop; a failed proof is not remembered in place of
  // asking again.
  EXPECT_EQ(slot.healthChecks(), 2u);
  // The stop was never delivered, yet the slot is freed: the dispatcher's own record does not wait
  // for the listener.
  EXPECT_EQ(fakes::slotView(d, "ostik-slot-1").status, SlotStatus::kFree);
}

// The author's name is checked before permission is asked, and it is shortened wherever it is
// logged or kept in a decision.
TEST_F(Guarded, AForgedAuthorCostsNoCallAndLittleLog) {
  fakes::LogCapture log;
  // Invalid UTF-8 in the user: a 60 KB body whose user is read as 60,000
  // U+FFFD.
  const std::string forged = comment("quillfen/ostik", std::string(60000, '\xff'), "/claude do it");
  EXPECT_EQ(post("/wakeup", forged).status, 200);
  EXPECT_EQ(
      post("/wakeup", comment("quillfen/ostik", std::string(41, 'w'), "/claude do it")).status,
      200);
  EXPECT_TRUE(slot_.wakeups().empty());
  EXPECT_TRUE(commenter_->posted().empty());
  EXPECT_EQ(permissions_->calls.load(), 0);
  EXPECT_EQ(refused("invalid_user"), 2u);
  // An invalid name counts under its own reason alone, not also as a commenter without permission.
  EXPECT_EQ(refused("commenter_not_permitted"), 0u);
  bool logged = false;
  for (const std::string& line : log.lines()) {
    // As U+FFFD the name takes 180,000 bytes, so a line below 2,000 proves that it was cut.
    EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
    logged = logged || line.find("not acting on /claude from user=") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  for (const Decision& decision : d_->recentDecisions()) EXPECT_LT(decision.detail.size(), 2000u);
}

}  // namespace
}  // namespace ostik::dispatcher
