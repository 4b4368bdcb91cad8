#pragma once
// ED2K file links: ed2k://|file|NAME|SIZE|HASH|...|/

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantoro::ed2k {

struct Ed2kFileLink {
  std::string name;  // percent-decoded
  std::uint64_t size = 0;
  std::string hash;  // 32 lower-case hex digits (MD4)
};

// True for text that starts (after leading blanks) with "ed2k://" in any letter case.
[[nodiscard]] bool is_ed2k_uri(std::string_view uri);

// The reason in words when the link is not a file link that can be downloaded.
[[nodiscard]] std::expected<Ed2kFileLink, std::string> parse_ed2k_file_link(std::string_view uri);

}  // namespace vantoro::ed2k
