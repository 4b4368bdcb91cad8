#pragma once
// Countries of BitTorrent peers from a MaxMind DB country database shipped as
// the resource dbip-country-lite.mmdb. The database is opened once at
// start-up; a database that cannot be opened leaves every lookup empty for
// the rest of the run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace kestrune {
class App;
}

namespace kestrune::geoip {

inline constexpr std::string_view kGeoIpLogTarget = "kestrune_lib::commands::geoip";
inline constexpr std::string_view kGeoIpResource = "dbip-country-lite.mmdb";

// An open database; read-only, shared by concurrent lookups without a lock.
class GeoIpReader {
 public:
  ~GeoIpReader();
  GeoIpReader(const GeoIpReader&) = delete;
  GeoIpReader& operator=(const GeoIpReader&) = delete;

  // The error is the reader's text.
  [[nodiscard]] static std::expected<std::unique_ptr<GeoIpReader>, std::string> open(
      const std::filesystem::path& path);

  [[nodiscard]] std::string database_type() const;
  [[nodiscard]] std::uint64_t build_epoch() const;
  [[nodiscard]] bool has_ipv6() const;

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  GeoIpReader();
  std::unique_ptr<Impl> impl_;
};

struct GeoIpState {
  std::shared_ptr<const GeoIpReader> reader;  // none when opening failed
};

// The start-up step: opens the resource, logs the outcome and registers
// GeoIpState (with or without a reader). Never fails.
void open_geoip_database(App& app);

// Opens `path` with the start-up log lines; none after a failure (logged once at warn).
[[nodiscard]] std::shared_ptr<const GeoIpReader> load_geoip_database(
    const Result<std::filesystem::path>& path);

// {"<ip as passed>": {"country_code", "country_name", "continent"}, ...}; texts
// that are no plain IPv4 or IPv6 address, or have no country, get no key.
[[nodiscard]] nlohmann::json lookup_peer_ips(const GeoIpState& state,
                                             const std::vector<std::string>& ips,
                                             std::string_view locale);

// The names language for a front-end locale ("zh-TW" reads the zh-CN names).
[[nodiscard]] std::string_view geoip_names_language(std::string_view locale);

}  // namespace kestrune::geoip
