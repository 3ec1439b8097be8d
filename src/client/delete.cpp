/*
 * Asks the daemon to delete a drop and reports the outcome. The key text is unlocked and its proof
 * headers are derived first, so a bad key or passphrase ends the call before any request. The
 * reply's status then either prints one line and succeeds, or selects the failure kind returned.
 */
#include "client/delete.hpp"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "client/console_text.hpp"
#include "client/drop_keys.hpp"
#include "client/http_client.hpp"

namespace glimra::client {

Outcome Delete(const std::string& server_url, const std::string& id, const std::string& key_text,
               std::string_view passphrase) {
  DropKeys keys;
  if (Outcome unlocked = DropKeys::Unlock(key_text, passphrase, keys); unlocked) return unlocked;
  Result<std::vector<std::string>> proof = keys.ProofHeaders();
  if (!proof.ok()) {
    return Failure{.Kind = FailureKind::kTokenNotDerived, .Cause = proof.error().Message};
  }
  RequestOptions request;
  request.Headers = std::move(proof).value();

  const std::string url = JoinUrl(server_url, "/download/" + id);
  Result<HttpResponse> response = HttpDelete(url, request);
  if (!response.ok()) {
    return Failure{.Kind = FailureKind::kNoReply, .Cause = response.error().Message};
  }
  long status = response.value().StatusCode;
  if (status == 204 || status == 200) {
    // The id is escaped, line breaks included, so it cannot break the message into several lines
    // or send control codes to the terminal.
    std::string line = "[DELETED] The drop " + EscapeControls(id, LineBreaks::kEscape) +
                       " is gone from the server.\n";
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
    return {};
  }
  FailureKind kind = FailureKind::kUnexpectedStatus;
  if (status == 404) {
    kind = FailureKind::kNotFound;
  } else if (status == 403) {
    // Only unlocked keys can tell the two cases apart: with a passphrase, either secret may be the
    // wrong one.
    kind = keys.NeedsPassphrase() ? FailureKind::kPassphraseOrKeyMismatch
                                  : FailureKind::kKeyMismatchOrNoToken;
  } else if (status == 429) {
    // Returns directly because this failure carries the waiting time as its cause instead of a
    // status line.
    return TooManyGuesses(response.value().Header("Retry-After"));
  } else if (status == 405) {
    kind = FailureKind::kCannotDelete;
  } else if (status >= 500) {
    kind = FailureKind::kServerFailed;
  }
  return Failure{.Kind = kind, .Status = response.value().Status};
}

}  // namespace glimra::client
