#pragma once
// The tray icon: the PNG compiled into the program, decoded to the pixmap
// format a StatusNotifierItem carries (32-bit ARGB, network byte order).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/error.h"

namespace kestrune::tray {

struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // width * height * 4 bytes: A, R, G, B per pixel
};

// Decodes a PNG and reorders every pixel from R, G, B, A to A, R, G, B (an
// image without alpha counts as opaque).
[[nodiscard]] Result<TrayPixmap> decode_tray_png(const unsigned char* data, std::size_t size);

// The shipped icon, decoded once. The program stops when it does not decode:
// it is part of the build.
[[nodiscard]] const TrayPixmap& tray_icon_image();

}  // namespace kestrune::tray
