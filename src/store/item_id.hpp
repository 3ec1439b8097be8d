#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::store {

// Whether `text` has the form of an item id: 36 characters, "-" at offsets 8, 13, 18 and 23, and a
// lower-case hexadecimal digit everywhere else.
bool IsItemId(std::string_view text);

// Draws a random version-4 UUID in canonical lower-case form from the system's secure random
// source. Fails with kInternal only when that source fails.
Result<std::string> NewItemId();

}  // namespace glimra::store
