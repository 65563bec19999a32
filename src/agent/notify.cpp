/*
 * Settles which token a slot presents to the dispatcher and sends the slot-free notice. The two
 * functions don't call each other: the caller loads the token first and hands it to
 * notifyDispatcherDone, which sends one request and judges the answer.
 */
#include "agent/notify.h"

#include <cstdlib>

#include "core/access.h"
#include "core/json.h"

namespace ostik::agent {

Result<std::string> loadSlotApiToken(const std::string& file, const std::string& slot,
                                     const std::function<void(std::string_view)>& warn) {
  Result<std::string> token = loadApiToken(file, kSlotApiTokenEnv);
  // Only a successful but empty result goes on to the API secret; a failed load is returned as it
  // is, not papered over by deriving a token.
  if (!token || !token->empty()) return token;
  const char* secret = std::getenv(kApiTokenEnv);
  if (secret == nullptr || *secret == '\0') return token;
  if (slot.empty()) {
    return Error(
        "OSTIK_API_TOKEN is set but no slot name is known to derive this slot's token from it: "
        "set OSTIK_SLOT_API_TOKEN to what `ostik agent token --slot NAME` prints");
  }
  // The warning is advice only: the token is derived with or without a `warn` to receive it.
  if (warn) {
    warn(
        "warning: this slot's token is derived from OSTIK_API_TOKEN; a slot should hold only its "
        "own: set OSTIK_SLOT_API_TOKEN to what `ostik agent token --slot NAME` prints\n");
  }
  return slotApiToken(secret, slot);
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
