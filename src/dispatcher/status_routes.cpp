// The operator's read-only views: the status page at "/" and the metrics
// at "/metrics".
#include "core/metrics.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/status_page.h"

namespace ostik::dispatcher {

namespace {

// Both views only read: GET and HEAD (the server drops HEAD's body).
bool readOnly(ServerRequest& request, ServerResponse& response) {
  if (request.method() == "GET" || request.method() == "HEAD") return true;
  writeError(response, 405, "method not allowed");
  response.setHeader("Allow", "GET, HEAD");
  return false;
}

}  // namespace

void Dispatcher::handleStatusPage(ServerRequest& request, ServerResponse& response) {
  if (!readOnly(request, response)) return;
  const StatusPageOptions options{
      .forgejoUrl = forgejoUrl, .repo = repo, .refresh = refreshWanted(request.target())};
  response.status = 200;
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Cache-Control", "no-store");
  // No script runs and nothing is fetched from elsewhere, even if some text
  // escaped its escaping.
  response.setHeader("Content-Security-Policy",
                     "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
                     "form-action 'none'; frame-ancestors 'none'");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("Referrer-Policy", "no-referrer");
  response.body = renderStatusPage(snapshot(), recentDecisions(), options);
}

void Dispatcher::handleMetrics(ServerRequest& request, ServerResponse& response) {
  if (!readOnly(request, response)) return;
  response.status = 200;
  response.setHeader("Content-Type", std::string(metrics::kContentType));
  response.body = metricsText();
}

}  // namespace ostik::dispatcher
