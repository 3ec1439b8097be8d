#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/drop_facts.hpp"

namespace glimra::client {

// The name a drop read from standard input carries unless the sender chooses one.
inline constexpr std::string_view kStandardInputName = "stdin.txt";

// What a receiver puts before the sent name when it saves the file in its working directory.
inline constexpr std::string_view kSavedNamePrefix = "downloaded_";

// The longest name, in bytes, that a sender may choose: the receiver's saved name, the prefix and
// the name, must still fit the file system's limit on a name (kMaxNameLength).
inline constexpr std::int64_t kMaxChosenNameLength =
    kMaxNameLength - static_cast<std::int64_t>(kSavedNamePrefix.size());

// Returns why `name` cannot be the name a sender chooses for a drop, or nothing when it can. A
// chosen name must arrive and be saved as it was given, so it is refused when the receiver would
// cut or change it or could not save under it: an empty name ("it is empty"), one that holds a "/"
// (the receiver keeps only what follows the last one) or a NUL byte, one that is not valid UTF-8
// (the payload carries U+FFFD in place of each stray byte), and one longer than
// kMaxChosenNameLength bytes. The reason is a short clause, e.g. "it holds a \"/\"".
std::optional<std::string> ChosenNameProblem(std::string_view name);

}  // namespace glimra::client
