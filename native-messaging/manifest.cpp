/*
 * Builds the JSON text that registers the launcher with Chromium and Firefox browsers. The
 * built-in ids are parsed on first use and shared by reference from then on. Both manifest writers
 * hand their own list key and ids to write_manifest_text, which puts the text together by hand, so
 * key order and indentation are fixed. No file is written here; the caller gets the text.
 */
#include "native-messaging/manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json_string.h"
#include "base/utf8.h"

namespace kestrune::native_messaging {

namespace {

// The ids under which our browser extension is published.
constexpr std::string_view kBuiltInIdentity = R"({
  "chromiumIds": ["ocmgpahedkbnlifjpbcekmahgdjflnoe", "bkjfonmhcgaelpdiaagbkcdhmjoplfie"],
  "firefoxId": "browser-extension@kestrune.morrowvale.dev"
})";

BrowserIdentity decode_identity() {
  auto doc = nlohmann::json::parse(kBuiltInIdentity, nullptr, false);
  // Text that does not parse is no object either, so it ends here too. The size test also refuses
  // a table with an extra key.
  if (!doc.is_object() || doc.size() != 2 || !doc.contains("chromiumIds") ||
      !doc.contains("firefoxId") || !doc["chromiumIds"].is_array() ||
      !doc["firefoxId"].is_string()) {
    std::fputs("valid browser identity\n", stderr);
    std::abort();
  }
  BrowserIdentity identity;
  for (const auto& id : doc["chromiumIds"]) {
    if (!id.is_string()) {
      std::fputs("valid browser identity\n", stderr);
      std::abort();
    }
    identity.chromium_ids.push_back(id.get<std::string>());
  }
  identity.firefox_id = doc["firefoxId"].get<std::string>();
  return identity;
}

}  // namespace

const BrowserIdentity& load_browser_identities() {
  static const BrowserIdentity identity = decode_identity();
  return identity;
}

std::vector<std::string> chromium_allowed_origins(const BrowserIdentity& identity) {
  std::vector<std::string> ids = identity.chromium_ids;
  // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
  // b, b and then a, b. The caller's table stays as it was.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> origins;
  for (const auto& id : ids) origins.push_back("chrome-extension://" + id + "/");
  return origins;
}

std::vector<std::string> chromium_allowed_origins() {
  return chromium_allowed_origins(load_browser_identities());
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return utf8::make_valid(path.native());
}

std::string json_quote(std::string_view text) {
  return json_string(text, JsonUtf8::Keep);
}

std::string write_manifest_text(const std::filesystem::path& launcher, std::string_view list_key,
                                const std::vector<std::string>& list) {
  std::string out = "{\n";
  out += "  \"name\": " + json_quote(kHostName) + ",\n";
  out += "  \"description\": " + json_quote(kHostDescription) + ",\n";
  // The path is made valid UTF-8 before quoting, because json_quote passes non-ASCII bytes through
  // unchanged.
  out += "  \"path\": " + json_quote(path_to_utf8_lossy(launcher)) + ",\n";
  out += "  \"type\": " + json_quote(kHostTransport) + ",\n";
  out += "  " + json_quote(list_key) + ": ";
  if (list.empty()) {
    out += "[]\n";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
      out += "    " + json_quote(list[i]);
      // JSON allows no comma after the last item: with two entries, i = 0 gets one and i = 1 just
      // the newline.
      out += i + 1 < list.size() ? ",\n" : "\n";
    }
    out += "  ]\n";
  }
  // The text ends at the brace without a newline; adding one would make it differ from manifests
  // already installed.
  out += "}";
  return out;
}

std::expected<std::string, std::string> write_chromium_manifest(
    const std::filesystem::path& launcher) {
  return write_manifest_text(launcher, "allowed_origins", chromium_allowed_origins());
}

std::expected<std::string, std::string> write_firefox_manifest(
    const std::filesystem::path& launcher) {
  return write_manifest_text(launcher, "allowed_extensions",
                             {load_browser_identities().firefox_id});
}

}  // namespace kestrune::native_messaging
