/*
 * Turns text into a QR code drawn with half-block characters. libqrencode makes the module grid, a
 * lookup adds the light border around it, and the drawing loop takes two rows at a time, picking
 * one character for each upper and lower pair. The grid is freed on every return path by its
 * owning pointer.
 */
#include "client/qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace glimra::client {

namespace {

struct QrCodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int kQuietZone = 4;
constexpr std::string_view kUpperHalf = "\u2580";
constexpr std::string_view kLowerHalf = "\u2584";
constexpr std::string_view kFullBlock = "\u2588";
constexpr std::string_view kForcedColours = "\x1b[97;40m";
constexpr std::string_view kResetColours = "\x1b[0m";

}  // namespace

Result<std::string> QrCodeText(std::string_view text, QrColours colours) {
  // Cleared so that an ERANGE left by an earlier call is not taken for a text that is too long.
  errno = 0;
  std::unique_ptr<QRcode, QrCodeDeleter> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L));
  if (!code) {
    if (errno == ERANGE) return Error::InvalidInput("the text is too long for a QR code");
    return Error::Internal("the QR code could not be made");
  }
  const int width = code->width;
  const int side = width + 2 * kQuietZone;
  // Outside the symbol everything is quiet zone, and light; in it, bit 0 of a module is dark.
  auto light = [&](int x, int y) {
    // Shifts from drawing to symbol coordinates: drawn (4, 4) is module (0, 0), and (3, 4) becomes
    // x = -1, which is border.
    x -= kQuietZone;
    y -= kQuietZone;
    if (x < 0 || y < 0 || x >= width || y >= width) return true;
    return (code->data[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(x)] &
            1) == 0;
  };
  std::string drawn;
  // A symbol 21 modules wide gives a side of 29, so y runs from 0 to 28 and 15 lines come out.
  for (int y = 0; y < side; y += 2) {
    if (colours == QrColours::kForced) drawn.append(kForcedColours);
    for (int x = 0; x < side; ++x) {
      // The last line of an odd count of rows shows its upper half only.
      bool upper = light(x, y);
      bool lower = y + 1 < side && light(x, y + 1);
      if (upper && lower) {
        drawn.append(kFullBlock);
      } else if (upper) {
        drawn.append(kUpperHalf);
      } else if (lower) {
        drawn.append(kLowerHalf);
      } else {
        drawn.push_back(' ');
      }
    }
    if (colours == QrColours::kForced) drawn.append(kResetColours);
    drawn.push_back('\n');
  }
  return drawn;
}

}  // namespace glimra::client
