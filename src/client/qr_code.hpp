#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace glimra::client {

// How `QrCodeText` colours its lines.
enum class QrColours {
  kTerminal,  // Light modules in the terminal's text colour: right on a dark background.
  kForced,    // Each line set to bright white on black first and reset at its end, so that the
              // code reads the right way round whatever the terminal's own colours.
};

// Returns `text` (bytes, encoded as they are) as a QR code to print on a terminal: error
// correction level L, the smallest version that holds it, a quiet zone of four modules all round.
// Two rows of modules share one line of half blocks (U+2580, U+2584, U+2588 or a space), each
// line ended by a line feed; light modules are drawn, dark ones left blank. Fails with
// kInvalidInput when no QR code can hold the text, kInternal when the encoder fails otherwise.
Result<std::string> QrCodeText(std::string_view text, QrColours colours);

}  // namespace glimra::client
