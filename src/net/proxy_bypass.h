#pragma once
// The one grammar of proxy-bypass lists and its normalised form, which the
// engine takes in its `no-proxy` option: comma-separated hosts, domain
// patterns, IP addresses, CIDR networks or "*".

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "app/error.h"

namespace kestrune {

// Entries may be separated by line feeds, carriage returns, commas and
// semicolons; each is trimmed of Unicode white space and empty ones are
// skipped. Gives the accepted entries in normalised form, first appearance
// first, without duplicates, joined by ","; or InvalidInput naming the first
// entry it cannot take.
[[nodiscard]] Result<std::string> parse_proxy_bypass(std::string_view text);

// Fixes the proxy options of an engine option map just before it goes to the
// engine: with all-proxy, http-proxy and https-proxy all empty strings,
// no-proxy becomes the empty string; otherwise a present no-proxy must be text
// and is replaced by its normalised form. Other keys pass through untouched.
// On an error the map is left as it was.
[[nodiscard]] Result<void> normalize_engine_proxy_options(nlohmann::json& options);

}  // namespace kestrune
