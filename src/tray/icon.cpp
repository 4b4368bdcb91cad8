/*
 * Turns PNG bytes into the raw pixel buffer a tray item sends over D-Bus, using the gdk-pixbuf
 * loader. Bad input comes back as an error result, except for the embedded icon, where it is
 * fatal.
 */
#include "tray/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/glib_support.h"
#include "app/logging.h"

namespace kestrune::tray {

// Generated from data/icons/kestrune-tray.png (cmake/embed_file.cmake).
extern const unsigned char kTrayIconPng[];
extern const std::size_t kTrayIconPng_size;

Result<TrayPixmap> decode_tray_png(const unsigned char* data, std::size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return fail(AppError::io("no PNG decoder"));
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, data, size, &error) != FALSE;
  // Closing is required even after a failed write; its error then adds nothing.
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr) != FALSE;
  if (!written || !closed) {
    g_object_unref(loader);
    return fail(AppError::io("invalid PNG: " + take_gerror(written ? close_error : error)));
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  // The copy loop below reads one byte per channel in R, G, B order, so other layouts stop here.
  if (decoded == nullptr || gdk_pixbuf_get_bits_per_sample(decoded) != 8 ||
      gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB) {
    g_object_unref(loader);
    return fail(AppError::io("invalid PNG: not an 8-bit RGB image"));
  }
  // Both branches yield a reference of our own, so `rgba` stays valid once the loader, which owns
  // `decoded`, is released.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(decoded)
                        ? GDK_PIXBUF(g_object_ref(decoded))
                        : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);

  TrayPixmap out;
  out.width = gdk_pixbuf_get_width(rgba);
  out.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  out.argb.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    // Rows can be padded, so each starts at y * stride rather than y * width * 4.
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < out.width; ++x) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * 4;
      // A pixel stored as 10, 20, 30, 255 is appended as 255, 10, 20, 30.
      out.argb.insert(out.argb.end(), {p[3], p[0], p[1], p[2]});
    }
  }
  g_object_unref(rgba);
  return out;
}

const TrayPixmap& tray_icon_image() {
  // Initialised on the first call, even when several threads make it at once.
  static const TrayPixmap icon = [] {
    auto decoded = decode_tray_png(kTrayIconPng, kTrayIconPng_size);
    if (!decoded) logging::fatal_error("embedded tray icon is valid PNG");
    return std::move(*decoded);
  }();
  return icon;
}

}  // namespace kestrune::tray
