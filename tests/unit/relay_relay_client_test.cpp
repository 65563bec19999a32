/*
 * Pins the JSON form of AgentRegistration and the way relayCall sends it and turns the outcome
 * into a Status. The calls go over HTTP to a fake server in the process, whose recorded requests
 * show what was sent. An answer of 300 or above becomes an error quoting status and body, while a
 * failed connection keeps the HTTP client's own message.
 */
#include "relay/relay_client.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace ostik::relay {
namespace {

using ostik::testing::FakeAnswer;
using ostik::testing::FakeHttpServer;

TEST(AgentRegistration, EncodesMembersInOrderAndOmitsEmptyScope) {
  struct Case {
    AgentRegistration registration;
    const char* json;
  };
  const Case cases[] = {
      {{"o/r", 0, "", "http://10.0.0.2:18081/wakeup"},
       R"({"repo":"o/r","url":"http://10.0.0.2:18081/wakeup"})"},
      {{"o/r", 42, "", "http://h/w"}, R"({"repo":"o/r","issue":42,"url":"http://h/w"})"},
      {{"o/r", 0, "main", "http://h/w"}, R"({"repo":"o/r","branch":"main","url":"http://h/w"})"},
      {{"o/r", -3, "fix<&>", "u"},
       R"({"repo":"o/r","issue":-3,"branch":"fix\u003c\u0026\u003e","url":"u"})"},
      {{"", 0, "", ""}, R"({"repo":"","url":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::encode(c.registration), c.json);
  }
}

TEST(RelayCall, SendsTheRegistrationAsJsonWithTheMethodGiven) {
  FakeHttpServer relay;
  relay.on("POST", "/register", FakeAnswer{201, "created"});
  relay.on("DELETE", "/register", FakeAnswer{204, ""});
  const AgentRegistration registration{"o/r", 7, "", "http://198.18.0.10:18081/wakeup"};

  ASSERT_TRUE(relayCall("POST", relay.url() + "/register", registration).ok());
  ASSERT_TRUE(relayCall("DELETE", relay.url() + "/register", registration).ok());

  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string body = R"({"repo":"o/r","issue":7,"url":"http://198.18.0.10:18081/wakeup"})";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[1].method, "DELETE");
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/register");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, body);
  }
}

TEST(RelayCall, StatusesFromThreeHundredOnFailWithTheBodyAsReceived) {
  FakeHttpServer relay;
  relay.on("POST", "/gone", FakeAnswer{404, "no such repo\n"});
  relay.on("POST", "/moved", FakeAnswer{302, ""});  // no Location: not followed, a refusal
  relay.on("POST", "/broken", FakeAnswer{500, " internal "});
  const AgentRegistration registration{"o/r", 0, "", "http://h/w"};

  Status gone = relayCall("POST", relay.url() + "/gone", registration);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "relay returned HTTP 404: no such repo\n");

  Status moved = relayCall("POST", relay.url() + "/moved", registration);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "relay returned HTTP 302: ");

  Status broken = relayCall("POST", relay.url() + "/broken", registration);
  ASSERT_FALSE(broken.ok());
  // Two blanks follow the colon, one from the message format and one from the body " internal ",
  // which is not trimmed.
  EXPECT_EQ(broken.error().message(), "relay returned HTTP 500:  internal ");
}

TEST(RelayCall, TransportFailureIsReturnedUnwrapped) {
  FakeHttpServer relay;
  // Taken while the server still runs. After stop() nothing answers at this address, so the call
  // fails before there is any HTTP status.
  const std::string url = relay.url() + "/register";
  relay.stop();
  Status st = relayCall("POST", url, {"o/r", 0, "", "http://h/w"});
  ASSERT_FALSE(st.ok());
  // rfind from position 0 tests for a prefix only, as the reason after the URL depends on the
  // system.
  EXPECT_EQ(st.error().message().rfind("Post \"" + url + "\": ", 0), 0u) << st.error().message();
  EXPECT_EQ(st.error().message().find("relay returned"), std::string::npos);
}

}  // namespace
}  // namespace ostik::relay
