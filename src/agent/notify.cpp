#include "agent/notify.h"

#include <cstdlib>

#include "core/access.h"
#include "core/json.h"

namespace ostik::agent {

Result<std::string> loadSlotApiToken(const std::string& file,
                                     const std::function<void(std::string_view)>& warn) {
  Result<std::string> token = loadApiToken(file, kSlotApiTokenEnv);
  if (token && token->empty() && std::getenv(kApiTokenEnv) != nullptr && warn) {
    warn(
        "warning: OSTIK_API_TOKEN is set, but a slot uses only its own token: set "
        "OSTIK_SLOT_API_TOKEN to what `ostik agent token --slot NAME` prints\n");
  }
  return token;
}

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
