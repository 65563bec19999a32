// The development relay: registrations by scope, one delivery per matching
// registration, refresh and withdrawal, and delivery to loopback. Runs in
// the private network namespace, so a regression of the loopback rewrite
// cannot send anything off the machine.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/http_client.h"
#include "support/fake_http_server.h"
#include "support/run_ostik.h"

namespace ostik {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::OstikProcess;

// Runs the built relay as a process for the length of one test and speaks to it over HTTP. It
// listens on port 0, so the system picks a free port; the constructor reads the number from the
// relay's error output and builds the base URL that send and the calls on top of it use.
class DevRelay {
 public:
  explicit DevRelay(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<OstikProcess>(
        args, testing::RunOptions{.binary = OSTIK_BUILD_DIR "/dev_relay"});
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor. If no port is found, url_ stays empty and the requests that follow
    // fail.
    EXPECT_TRUE(process_->waitForErr("listening on")) << process_->err();
    std::smatch m;
    // A named copy, because the match results point into the searched string and must not outlive
    // it.
    const std::string err = process_->err();
    if (std::regex_search(err, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
      url_ = "http://127.0.0.1:" + m[1].str();
    }
  }

  // A transport failure is recorded against the test and a default response returned, so the
  // caller's own comparison still runs. HTTP error statuses are ordinary results here.
  HttpResponse send(const std::string& method, const std::string& path, const std::string& body) {
    HttpRequest request{method, url_ + path, {{"Content-Type", "application/json"}}, body};
    Result<HttpResponse> r = HttpClient(10s).send(request);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  int registerUrl(const std::string& method, const std::string& registration) {
    return send(method, "/register", registration).status;
  }
  std::string event(const std::string& body) { return send("POST", "/events", body).body; }
  OstikProcess& process() { return *process_; }

 private:
  std::unique_ptr<OstikProcess> process_;
  std::string url_;
};

// scope is a piece of JSON with its trailing comma, such as "issue":7, and is empty for the whole
// repository. The key order repo, scope, url is also the one the listing is compared with.
std::string reg(const std::string& scope, const FakeHttpServer& target) {
  return R"({"repo":"o/r",)" + scope + R"("url":")" + target.url() + R"(/wakeup"})";
}

// The event for issue 7 reaches its own registration and the wildcard, 2 deliveries; the one for
// branch main likewise 2; issue 8 matches the wildcard alone, 1. Had the repeated registration
// been stored twice, each count would be one higher.
TEST(DevRelay, DeliversEachEventToEveryMatchingScopeOnce) {
  DevRelay relay;
  FakeHttpServer issue7, branchMain, wildcard, otherRepo;
  EXPECT_EQ(relay.registerUrl("POST", reg(R"("issue":7,)", issue7)), 200);
  EXPECT_EQ(relay.registerUrl("POST", reg(R"("branch":"main",)", branchMain)), 200);
  EXPECT_EQ(relay.registerUrl("POST", reg("", wildcard)), 200);
  EXPECT_EQ(relay.registerUrl("POST", reg("", wildcard)), 200);  // a refresh, not a second one
  EXPECT_EQ(
      relay.registerUrl("POST", R"({"repo":"x/y","url":")" + otherRepo.url() + R"(/wakeup"})"),
      200);

  EXPECT_EQ(
      relay.event(R"({"event":"issue_comment","repo":"o/r","issue":7,"comment":"/claude hi"})"),
      "{\"delivered\":2,\"failed\":0}\n");
  EXPECT_EQ(
      relay.event(R"({"event":"action_run","repo":"o/r","branch":"main","status":"success"})"),
      "{\"delivered\":2,\"failed\":0}\n");
  EXPECT_EQ(relay.event(R"({"event":"issue_comment","repo":"o/r","issue":8})"),
            "{\"delivered\":1,\"failed\":0}\n");

  ASSERT_EQ(issue7.requests().size(), 1u);
  EXPECT_EQ(issue7.requests()[0].method, "POST");
  EXPECT_EQ(issue7.requests()[0].path, "/wakeup");
  EXPECT_EQ(issue7.requests()[0].header("Content-Type"), "application/json");
  EXPECT_EQ(issue7.requests()[0].body,
            R"({"event":"issue_comment","repo":"o/r","issue":7,"comment":"/claude hi"})");
  ASSERT_EQ(branchMain.requests().size(), 1u);
  EXPECT_EQ(branchMain.requests()[0].body,
            R"({"event":"action_run","repo":"o/r","branch":"main","status":"success"})");
  // One delivery for each of the three events, although this target registered twice.
  EXPECT_EQ(wildcard.requests().size(), 3u);
  EXPECT_EQ(otherRepo.requests().size(), 0u);

  EXPECT_TRUE(relay.process().waitForErr("delivered issue_comment to " + issue7.url() + "/wakeup"))
      << relay.process().err();
}

// Target a registers under two scopes with the same URL, so removal has to compare the scope as
// well as the URL.
TEST(DevRelay, DeleteWithdrawsOnlyThatRegistration) {
  DevRelay relay;
  FakeHttpServer a, b;
  relay.registerUrl("POST", reg("", a));
  relay.registerUrl("POST", reg(R"("issue":3,)", a));
  relay.registerUrl("POST", reg("", b));

  EXPECT_EQ(relay.registerUrl("DELETE", reg("", a)), 200);
  // The same withdrawal again finds nothing, which shows that the first one really removed the
  // entry.
  EXPECT_EQ(relay.registerUrl("DELETE", reg("", a)), 404);
  EXPECT_EQ(relay.event(R"({"event":"issue_comment","repo":"o/r","issue":3})"),
            "{\"delivered\":2,\"failed\":0}\n");
  EXPECT_EQ(a.requests().size(), 1u);  // through its issue registration
  EXPECT_EQ(b.requests().size(), 1u);

  // The listing keeps the order of registration and gives back the same JSON that was sent,
  // without the withdrawn entry.
  EXPECT_EQ(relay.send("GET", "/registrations", "").body,
            "[" + reg(R"("issue":3,)", a) + "," + reg("", b) + "]\n");
}

// A registration without a URL, one that is not JSON, a method that /register does not take, and
// an event that has no repository and gives its issue as a string.
TEST(DevRelay, RefusesMalformedRequests) {
  DevRelay relay;
  EXPECT_EQ(relay.registerUrl("POST", R"({"repo":"o/r"})"), 400);
  EXPECT_EQ(relay.registerUrl("POST", "nonsense"), 400);
  EXPECT_EQ(relay.registerUrl("GET", ""), 405);
  EXPECT_EQ(relay.send("POST", "/events", R"({"issue":"7"})").status, 400);
}

TEST(DevRelay, ReportsFailedDeliveries) {
  DevRelay relay;
  FakeHttpServer refusing, gone;
  // Two kinds of failure: this target answers with an error status, while the other is stopped
  // after registering and cannot be reached. Both count as failed, and neither keeps the relay
  // from trying the other.
  refusing.setDefault({503, "busy"});
  relay.registerUrl("POST", reg("", refusing));
  relay.registerUrl("POST", reg("", gone));
  gone.stop();
  EXPECT_EQ(relay.event(R"({"event":"action_run","repo":"o/r"})"),
            "{\"delivered\":0,\"failed\":2}\n");
  EXPECT_TRUE(relay.process().waitForErr("failed: HTTP 503: busy")) << relay.process().err();
}

TEST(DevRelay, DeliverToLoopbackKeepsPortAndPathOnly) {
  DevRelay relay({"--deliver-to-loopback"});
  FakeHttpServer target;
  // The registered host is never contacted: the documentation range stands in
  // for a LAN address.
  relay.registerUrl("POST", R"({"repo":"o/r","url":"http://192.0.2.10:)" +
                                std::to_string(target.port()) + R"(/hook?x=1"})");
  EXPECT_EQ(relay.event(R"({"event":"action_run","repo":"o/r"})"),
            "{\"delivered\":1,\"failed\":0}\n");
  ASSERT_EQ(target.requests().size(), 1u);
  // The query string has to survive the change of host, so the full request target is compared.
  EXPECT_EQ(target.requests()[0].target, "/hook?x=1");
}

}  // namespace
}  // namespace ostik
