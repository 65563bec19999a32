/*
 * Checks notifyDispatcherDone() against a local fake server: the request it posts, the error built
 * from a refusal, and the error when nothing listens.
 */
#include "agent/notify.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace ostik::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;

TEST(NotifyDispatcherDone, PostsTheSlotToSlotFree) {
  FakeHttpServer dispatcher;
  dispatcher.on("POST", "/slot/free", {204, ""});

  Status st = notifyDispatcherDone(dispatcher.url(), "ostik-slot-3");
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(dispatcher.requests().size(), 1u);
  const auto request = dispatcher.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/slot/free");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, R"({"slot":"ostik-slot-3"})");
}

TEST(NotifyDispatcherDone, RefusalCarriesStatusAndBody) {
  FakeHttpServer dispatcher;
  // The body is carried over with its line feed, so the expected message ends in one too.
  dispatcher.on("POST", "/slot/free", {404, "unknown slot\n"});
  Status st = notifyDispatcherDone(dispatcher.url(), "ostik-slot-9");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "HTTP 404: unknown slot\n");
}

TEST(NotifyDispatcherDone, TransportFailureIsReturnedUnchanged) {
  FakeHttpServer dispatcher;
  const std::string url = dispatcher.url();
  // The URL was read while the server ran; now the connection itself fails.
  dispatcher.stop();
  Status st = notifyDispatcherDone(url, "ostik-slot-1");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 is a prefix test. The text after the prefix is the system's own and is
  // left unchecked.
  EXPECT_EQ(st.error().message().rfind("Post \"" + url + "/slot/free\": ", 0), 0u)
      << st.error().message();
}

}  // namespace
}  // namespace ostik::agent
