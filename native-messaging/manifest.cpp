#include "native-messaging/manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace kestrune::native_messaging {

namespace {

// The ids under which our browser extension is published.
constexpr std::string_view kBuiltInIdentity = R"({
  "chromiumIds": ["ocmgpahedkbnlifjpbcekmahgdjflnoe", "bkjfonmhcgaelpdiaagbkcdhmjoplfie"],
  "firefoxId": "browser-extension@kestrune.morrowvale.dev"
})";

BrowserIdentity decode_identity() {
  auto doc = nlohmann::json::parse(kBuiltInIdentity, nullptr, false);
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

// Length of the valid UTF-8 sequence at `s`, or 0; `bad` receives how many
// bytes form the maximal invalid prefix (at least 1) when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

const BrowserIdentity& load_browser_identities() {
  static const BrowserIdentity identity = decode_identity();
  return identity;
}

std::vector<std::string> chromium_allowed_origins(const BrowserIdentity& identity) {
  std::vector<std::string> ids = identity.chromium_ids;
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
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 1;
    const auto n = utf8_sequence(std::string_view(bytes).substr(i), bad);
    if (n > 0) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string write_manifest_text(const std::filesystem::path& launcher, std::string_view list_key,
                                const std::vector<std::string>& list) {
  std::string out = "{\n";
  out += "  \"name\": " + json_quote(kHostName) + ",\n";
  out += "  \"description\": " + json_quote(kHostDescription) + ",\n";
  out += "  \"path\": " + json_quote(path_to_utf8_lossy(launcher)) + ",\n";
  out += "  \"type\": " + json_quote(kHostTransport) + ",\n";
  out += "  " + json_quote(list_key) + ": ";
  if (list.empty()) {
    out += "[]\n";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
      out += "    " + json_quote(list[i]);
      out += i + 1 < list.size() ? ",\n" : "\n";
    }
    out += "  ]\n";
  }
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
