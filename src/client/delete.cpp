#include "client/delete.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include "client/console_text.hpp"
#include "client/http_client.hpp"
#include "client/token_header.hpp"
#include "crypto/envelope.hpp"

namespace glimra::client {

Result<void> Delete(const std::string& server_url, const std::string& id,
                    const std::string& key_text) {
  Result<std::string> key = crypto::DecodeUsableKeyText(key_text);
  if (!key.ok()) return Error::InvalidInput("Error: Invalid key format.\n");
  Result<std::string> token = TakeTokenHeader(key.value());
  if (!token.ok()) {
    return Error::Crypto("Error: Cannot derive the take token: " + token.error().Message + "\n");
  }
  RequestOptions request;
  request.Headers.push_back(std::move(token).value());

  const std::string url = JoinUrl(server_url, "/download/" + id);
  Result<HttpResponse> response = HttpDelete(url, request);
  if (!response.ok()) {
    return Error::Io("Connection error: " +
                     EscapeControls(response.error().Message, LineBreaks::kEscape) + "\n");
  }
  long status = response.value().StatusCode;
  std::string shown = EscapeControls(response.value().Status, LineBreaks::kEscape);
  if (status == 204 || status == 200) {
    std::string line = "[DELETED] The drop " + EscapeControls(id, LineBreaks::kEscape) +
                       " is gone from the server.\n";
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
    return {};
  }
  if (status == 404) {
    return Error::NotFound("Error: File not found, expired, or already retrieved.\n");
  }
  if (status == 403) {
    return Error::Forbidden(
        "Error: The key does not match this drop, or it was sent without a take token; it is "
        "still on the server.\n");
  }
  if (status == 405) {
    return Error::InvalidInput("Error: This server cannot delete drops (" + shown + ").\n");
  }
  if (status >= 500) {
    return Error::Io("Error: The server failed (" + shown +
                     "); the drop may still be there. Try again later.\n");
  }
  return Error::Io("Error: Unexpected reply from the server (" + shown + ").\n");
}

}  // namespace glimra::client
