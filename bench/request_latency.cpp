// Measures what a relay delivery costs the dispatcher's HTTP layer: requests
// from our HTTP client (a fresh connection each, as every call site makes
// them) to a server on 127.0.0.1 whose handler reads the body and decodes it
// as an event, plus the cost of decoding and encoding an event alone. A
// Nagle stall would show as a p50 near 40 ms. Prints the numbers; it asserts
// nothing.
//
//   build/request_latency [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/http_server.h"
#include "dispatcher/event.h"

using namespace ostik;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kEvent =
    R"({"event":"issue_comment","repo":"quillfen/ostik","issue":42,"title":"Login redirect loops",)"
    R"("user":"maren","comment":"Could you /claude fix the login redirect\nThanks!"})";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void benchCodec(int rounds) {
  const auto start = Clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    Result<dispatcher::WakeupEvent> e = dispatcher::decodeWakeupEvent(kEvent);
    if (!e) std::abort();
    bytes += json::encode(*e).size();
  }
  const double total = micros(Clock::now() - start);
  std::printf("event decode+encode: %d rounds, %.2f us each (%zu bytes written)\n", rounds,
              total / rounds, bytes);
}

void benchServer(int requests) {
  HttpServer server("127.0.0.1", 0, [](ServerRequest& request, ServerResponse& response) {
    std::string body = request.readBody(64 * 1024);
    if (!dispatcher::decodeWakeupEvent(body)) {
      writeError(response, 400, "invalid JSON");
      return;
    }
    response.status = 200;
  });
  if (Status st = server.listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    std::exit(1);
  }
  std::thread serving([&] { (void)server.serve(); });

  HttpClient client(std::chrono::seconds(5));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/wakeup";
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(requests));
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto t0 = Clock::now();
    Result<HttpResponse> r = client.postJson(url, kEvent);
    if (!r || r->status != 200) std::abort();
    samples.push_back(micros(Clock::now() - t0));
  }
  const double total = micros(Clock::now() - start);
  server.close();
  serving.join();

  std::sort(samples.begin(), samples.end());
  auto pct = [&](double p) { return samples[static_cast<std::size_t>(p * (samples.size() - 1))]; };
  std::printf("POST /wakeup: %d requests, %.0f req/s, p50 %.0f us, p99 %.0f us, max %.0f us\n",
              requests, requests / (total / 1e6), pct(0.5), pct(0.99), samples.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  benchCodec(100000);
  benchServer(requests);
  return 0;
}
