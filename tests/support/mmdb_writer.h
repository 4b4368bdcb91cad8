#pragma once
// A tiny writer of MaxMind DB files (binary format 2.0, 24-bit records) for
// GeoIP tests: a handful of networks, each with a JSON record encoded in the
// format's data section (objects as maps, strings, unsigned integers, arrays,
// booleans).

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrune::testing {

struct MmdbNetwork {
  std::string cidr;  // "192.0.2.0/24", "2001:db8::/32"
  nlohmann::json record;
};

struct MmdbOptions {
  unsigned ip_version = 6;  // 4: an IPv4-only database
  std::string database_type = "Kestrune-Test-Country";
  std::uint64_t build_epoch = 1'700'000'000;
};

// Writes the database; IPv4 networks of an IPv6 database go below ::/96, as
// readers look them up. Throws std::runtime_error on a bad network.
void write_mmdb(const std::filesystem::path& path, const std::vector<MmdbNetwork>& networks,
                const MmdbOptions& options = {});

// A GeoIP2 Country record: {"country": {"iso_code", "names"}, "continent": {"names"}}.
[[nodiscard]] nlohmann::json country_record(const std::string& iso_code,
                                            const nlohmann::json& country_names,
                                            const nlohmann::json& continent_names);

}  // namespace kestrune::testing
