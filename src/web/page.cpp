/*
 * Finds an asset by exact path, scanning Assets() from the start.
 */
#include "web/page.hpp"

namespace glimra::web {

const Asset* FindAsset(std::string_view path) {
  for (const Asset& asset : Assets()) {
    if (asset.Path == path) return &asset;
  }
  return nullptr;
}

}  // namespace glimra::web
