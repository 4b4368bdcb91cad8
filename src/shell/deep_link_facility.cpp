/*
 * Picks the deep link out of a launch's arguments and keeps the latest accepted one. The mutex
 * guards the link alone, as the scheme list is set at construction and then only read, so handing
 * over arguments and reading the link may happen on different threads.
 */
#include "shell/deep_link_facility.h"

#include <algorithm>
#include <cctype>

#include "net/text.h"

namespace kestrune {

namespace {

// RFC 3986 section 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), case-insensitive.
std::optional<std::string> url_scheme(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(net::ascii_lower(static_cast<char>(c)));
  }
  return scheme;
}

}  // namespace

DeepLinkFacility::DeepLinkFacility()
    : DeepLinkFacility({"magnet", "ed2k", "thunder", "kestrune"}) {}

DeepLinkFacility::DeepLinkFacility(std::vector<std::string> schemes)
    : schemes_(std::move(schemes)) {}

void DeepLinkFacility::handle_args(const std::vector<std::string>& args) {
  if (args.size() != 2) return;
  auto scheme = url_scheme(args[1]);
  // The scheme arrives in lower case, so "MAGNET:?x" matches "magnet" but is stored as typed; a
  // refused launch keeps the earlier link.
  if (!scheme || std::find(schemes_.begin(), schemes_.end(), *scheme) == schemes_.end()) return;
  std::lock_guard lk(mutex_);
  current_ = args[1];
}

std::optional<std::string> DeepLinkFacility::current() const {
  std::lock_guard lk(mutex_);
  return current_;
}

}  // namespace kestrune
