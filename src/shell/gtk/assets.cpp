/*
 * Looks up the files built into the program, unpacks them and supplies the content type and
 * security policy that go with them. A lookup returns a pointer into the static table, which the
 * caller doesn't free; unpacking makes a fresh copy on each call, with no cache.
 */
#include "shell/gtk/assets.h"

#include <zlib.h>

#include <array>

namespace kestrune::gtk {

const EmbeddedAsset* find_asset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes are gone by now, so "/", "//" and an empty path all give the index page.
  if (path.empty()) path = "index.html";
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    if (path == kEmbeddedAssets[i].path) return &kEmbeddedAssets[i];
  }
  return nullptr;
}

Result<std::string> inflate_asset(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  z_stream s{};
  // 16 + MAX_WBITS: a gzip stream (RFC 1952), not a bare zlib one.
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return fail(AppError::io("inflateInit2 failed"));
  s.next_in = const_cast<Bytef*>(asset.data);
  s.avail_in = static_cast<uInt>(asset.size);
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  // The buffer has exactly the recorded size, so one finishing call must reach the stream's end.
  // Longer data stops short of Z_STREAM_END and shorter data fails the byte count, so a wrong size
  // in the table is reported too.
  const int rc = inflate(&s, Z_FINISH);
  const auto produced = s.total_out;
  inflateEnd(&s);
  if (rc != Z_STREAM_END || produced != asset.original_size) {
    return fail(AppError::io(std::string("corrupt embedded asset ") + asset.path));
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr std::array<Row, 11> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".map", "application/json"},
  }};
  // Whole suffixes are compared, so "a.json" doesn't match ".js", and the row order doesn't
  // matter.
  for (const auto& [ext, mime] : kTypes) {
    if (path.ends_with(ext)) return mime;
  }
  return "application/octet-stream";
}

const std::string& content_security_policy() {
  // 'self' is the app scheme's origin; ipc: and asset: (and their http forms)
  // are the shell's channels as the front end names them.
  static const std::string kPolicy =
      "default-src 'self'; "
      "connect-src 'self' ipc: http://ipc.localhost; "
      "img-src 'self' asset: http://asset.localhost data: blob:; "
      "media-src 'self' asset: http://asset.localhost data: blob:; "
      "style-src 'self' 'unsafe-inline'; "
      "script-src 'self'; "
      "font-src 'self' data:; "
      "object-src 'none'; "
      "base-uri 'none'; "
      "frame-ancestors 'none'";
  return kPolicy;
}

}  // namespace kestrune::gtk
