#pragma once

#include <string>
#include <string_view>

#include "common/drop_facts.hpp"
#include "common/result.hpp"

namespace glimra::store {

// Whether `text` has the form of an item id, a fact of the drop the sender checks too.
using glimra::IsItemId;

// Draws a random version-4 UUID in canonical lower-case form from the system's secure random
// source. Fails with kInternal only when that source fails.
Result<std::string> NewItemId();

}  // namespace glimra::store
