/*
 * Looks up the country and continent of IP addresses in a MaxMind DB file and returns their names
 * as JSON in a requested language. Opening the database stores a reader in managed state; if that
 * fails the state holds no reader, and lookups answer with an empty object. Each address is
 * parsed, looked up, and then read in one of two layouts: nested records that carry their own
 * names, or a flat country code whose names come from ICU. Addresses that cannot be parsed or
 * found are left out of the reply.
 */
#include "services/geoip/geoip.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <unicode/region.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "net/ip.h"
#include "services/config/files.h"
#include "shell/shell.h"

namespace kestrune::geoip {

// open records that MMDB_open succeeded; the destructor closes the database only then, because a
// failed open leaves nothing to close.
struct GeoIpReader::Impl {
  MMDB_s mmdb{};
  bool open = false;
};

namespace {

// A UTF-8 string at `path` below `entry`, or nothing.
std::optional<std::string> string_at(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS) return std::nullopt;
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The string points into the database's data and has no terminating NUL, so its length must be
  // given.
  return std::string(data.utf8_string, data.data_size);
}

// Tries the wanted language, then English, then gives an empty string. lang is a named copy
// because the path array holds only its pointer and needs a terminated string.
std::string name_in(MMDB_entry_s& entry, const char* map, std::string_view language) {
  const std::string lang(language);
  const char* const wanted[] = {map, "names", lang.c_str(), nullptr};
  if (auto name = string_at(entry, wanted)) return *name;
  const char* const english[] = {map, "names", "en", nullptr};
  return string_at(entry, english).value_or("");
}

// --- databases that hold only the country's code ------------------------------
// DB-IP's lite database as it is published in the MaxMind DB format holds a
// flat `country_code` and no names; the names then come from ICU's locale
// data, in the same languages the GeoIP2 layout carries.

// ICU's name of a region (ISO 3166 code or UN M.49 number) in `language`;
// empty when ICU only knows the code.
std::string region_name(const std::string& region, std::string_view language) {
  std::string display(language);
  // ICU locale ids use underscores, so "pt-BR" becomes "pt_BR"; below, "und_" plus "DE" makes a
  // locale of undetermined language whose country is DE.
  std::replace(display.begin(), display.end(), '-', '_');
  const std::string id = "und_" + region;
  UChar name[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uloc_getDisplayCountry(id.c_str(), display.c_str(), name,
                                                static_cast<int32_t>(std::size(name)), &status);
  // A name that fills the buffer exactly raises only a warning, not a failure, so the length is
  // tested as well.
  if (U_FAILURE(status) || length <= 0 || length >= static_cast<int32_t>(std::size(name))) {
    return {};
  }
  char utf8[512];
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(utf8, static_cast<int32_t>(sizeof utf8), &written, name, length, &status);
  if (U_FAILURE(status) || written <= 0 || written >= static_cast<int32_t>(sizeof utf8)) return {};
  std::string text(utf8, static_cast<std::size_t>(written));
  // ICU echoes the code when it has no name for it; that becomes empty so that icu_name can fall
  // back to English.
  return text == region ? std::string() : text;
}

// The continent as the GeoIP2 layout names them: the Americas split into
// North (with Central America and the Caribbean) and South, Antarctica apart.
std::string continent_region(const std::string& country) {
  if (country == "AQ") return "AQ";
  UErrorCode status = U_ZERO_ERROR;
  const icu::Region* region = icu::Region::getInstance(country.c_str(), status);
  if (U_FAILURE(status) || region == nullptr) return {};
  const icu::Region* continent = region->getContainingRegion(URGN_CONTINENT);
  if (continent == nullptr) return {};
  const std::string code = continent->getRegionCode();
  // Other continents pass through as their M.49 code. The Americas, 019, are split by
  // subcontinent: BR lies in 005 and gives 005, while MX lies in 013 and gives 003.
  if (code != "019") return code;
  const icu::Region* sub = region->getContainingRegion(URGN_SUBCONTINENT);
  return sub != nullptr && std::string_view(sub->getRegionCode()) == "005" ? "005" : "003";
}

std::string icu_name(const std::string& region, std::string_view language) {
  if (region.empty()) return {};
  std::string name = region_name(region, language);
  return name.empty() && language != "en" ? region_name(region, "en") : name;
}

}  // namespace

GeoIpReader::GeoIpReader() : impl_(std::make_unique<Impl>()) {}

GeoIpReader::~GeoIpReader() {
  if (impl_->open) MMDB_close(&impl_->mmdb);
}

std::expected<std::unique_ptr<GeoIpReader>, std::string> GeoIpReader::open(
    const std::filesystem::path& path) {
  std::unique_ptr<GeoIpReader> reader(new GeoIpReader());
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &reader->impl_->mmdb);
  if (status != MMDB_SUCCESS) {
    std::string text = MMDB_strerror(status);
    // errno says something useful only for an I/O error, so it is added only then.
    if (status == MMDB_IO_ERROR && errno != 0) text += fmt::format(" ({})", std::strerror(errno));
    return std::unexpected(std::move(text));
  }
  reader->impl_->open = true;
  return reader;
}

std::string GeoIpReader::database_type() const {
  const char* type = impl_->mmdb.metadata.database_type;
  return type == nullptr ? std::string() : std::string(type);
}

std::uint64_t GeoIpReader::build_epoch() const {
  return impl_->mmdb.metadata.build_epoch;
}

bool GeoIpReader::has_ipv6() const {
  return impl_->mmdb.metadata.ip_version == 6;
}

std::shared_ptr<const GeoIpReader> load_geoip_database(const Result<std::filesystem::path>& path) {
  // Each failure is logged and becomes a null pointer rather than an error, so the caller can
  // carry on without a database.
  if (!path) {
    log::warn(kGeoIpLogTarget,
              "geoip: database unavailable — resolve path: " + path.error().to_string());
    return nullptr;
  }
  log::info(kGeoIpLogTarget, "geoip: loading database from " + config::path_to_string_lossy(*path));
  auto reader = GeoIpReader::open(*path);
  if (!reader) {
    log::warn(kGeoIpLogTarget, "geoip: database unavailable — open: " + reader.error());
    return nullptr;
  }
  log::info(kGeoIpLogTarget, fmt::format("geoip: database loaded (type={}, build_epoch={})",
                                         (*reader)->database_type(), (*reader)->build_epoch()));
  return std::shared_ptr<const GeoIpReader>(std::move(*reader));
}

void open_geoip_database(App& app) {
  auto state = std::make_shared<GeoIpState>();
  state->reader = load_geoip_database(app.shell().resource_path(kGeoIpResource));
  app.manage(std::move(state));
}

std::string_view geoip_names_language(std::string_view locale) {
  // Matches are exact: "de" stays "de", but "de-AT" gives "en". The result views a literal, not
  // locale, so it outlives the argument.
  for (std::string_view same : {"de", "es", "fr", "ja", "ru", "pt-BR", "zh-CN"}) {
    if (locale == same) return same;
  }
  if (locale == "zh-TW") return "zh-CN";
  return "en";
}

nlohmann::json lookup_peer_ips(const GeoIpState& state, const std::vector<std::string>& ips,
                               std::string_view locale) {
  nlohmann::json reply = nlohmann::json::object();
  if (!state.reader) return reply;
  const MMDB_s& mmdb = state.reader->impl().mmdb;
  const std::string_view language = geoip_names_language(locale);
  for (const std::string& text : ips) {
    // Replies are keyed by the text as given, so a repeated address that already has an answer is
    // not looked up again.
    if (reply.contains(text)) continue;
    // Our own parser: the C library's would take "1.2.3" or "010.1.1.1".
    auto ip = net::parse_ip_address(text);
    if (!ip) continue;
    // An IPv4-only database cannot answer for an IPv6 address, so it is skipped before the lookup.
    if (ip->is_v6() && !state.reader->has_ipv6()) continue;
    sockaddr_storage storage{};
    if (ip->is_v4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
      sin->sin_family = AF_INET;
      std::memcpy(&sin->sin_addr, ip->bytes().data(), 4);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, ip->bytes().data(), 16);
    }
    int error = MMDB_SUCCESS;
    MMDB_lookup_result_s found =
        MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<const sockaddr*>(&storage), &error);
    if (error != MMDB_SUCCESS || !found.found_entry) continue;
    const char* const code_path[] = {"country", "iso_code", nullptr};
    // The nested layout is tried first; a missing or empty code falls through to the flat one, and
    // an entry with neither is left out of the reply.
    if (auto code = string_at(found.entry, code_path); code && !code->empty()) {
      reply[text] = nlohmann::json{{"country_code", *code},
                                   {"country_name", name_in(found.entry, "country", language)},
                                   {"continent", name_in(found.entry, "continent", language)}};
      continue;
    }
    const char* const flat_path[] = {"country_code", nullptr};
    auto code = string_at(found.entry, flat_path);
    if (!code || code->empty()) continue;
    reply[text] = nlohmann::json{{"country_code", *code},
                                 {"country_name", icu_name(*code, language)},
                                 {"continent", icu_name(continent_region(*code), language)}};
  }
  return reply;
}

}  // namespace kestrune::geoip
