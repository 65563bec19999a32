#include "agent/notify.h"

#include "core/access.h"
#include "core/json.h"

namespace ostik::agent {

Status notifyDispatcherDone(const std::string& dispatcherUrl, const std::string& slot,
                            const std::string& apiToken) {
  json::Writer body;
  body.beginObject();
  body.key("slot");
  body.string(slot);
  body.endObject();

  const HttpClient client(kDispatcherTimeout);
  Result<HttpResponse> response =
      client.postJson(dispatcherUrl + "/slot/free", body.take(), bearerHeader(apiToken));
  if (!response) return std::move(response).error();
  return judgeAnswer(*response, kDispatcherPeer);
}

}  // namespace ostik::agent
