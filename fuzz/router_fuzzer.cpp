// Request targets and methods, with the web page on and off: a redirect stays on this host and
// carries nothing that could break a header line, only a GET with an id in item-id form takes, and
// only a POST uploads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "server/router.hpp"
#include "store/item_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view kMethods[] = {"GET",    "HEAD",    "POST", "PUT",
                                           "DELETE", "OPTIONS", "get"};
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  auto web = data[0] & 0x80 ? glimra::server::WebPage::kOn : glimra::server::WebPage::kOff;
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The HTTP parser lets through only targets of visible characters.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 0;
  }

  glimra::server::Route route = glimra::server::matchRoute(target);
  glimra::server::Response response = glimra::server::respond(route, method, web);
  if (route.Kind == glimra::server::RouteKind::kRedirect) {
    const std::string& location = response.Location;
    FUZZ_CHECK(response.Status == 301);
    FUZZ_CHECK(!location.empty() && location[0] == '/');
    FUZZ_CHECK(location.size() == 1 || (location[1] != '/' && location[1] != '\\'));
    for (char c : location) {
      FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
    }
  }
  if (glimra::server::IsTakeRequest(route, method)) {
    FUZZ_CHECK(method == "GET");
    FUZZ_CHECK(glimra::store::IsItemId(route.ItemId));
  }
  if (glimra::server::IsUploadRequest(route, method)) {
    FUZZ_CHECK(method == "POST" && route.Kind == glimra::server::RouteKind::kUpload);
  }
  FUZZ_CHECK(response.Status >= 200 && response.Status < 600);
  return 0;
}
