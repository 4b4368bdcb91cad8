#pragma once
// File categories: which category a download belongs to (by file extension
// and URL pattern) and which absolute directory that category stands for.
// URL patterns are compiled with RE2, so matching stays linear in the text
// whatever the user writes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "services/download_options/preferences.h"

namespace re2 {
class RE2;
}

namespace kestrune::downloads {

// Patterns longer than this (before trimming) are refused.
inline constexpr std::size_t kMaxCategoryPatternBytes = 512;
// URLs and paths longer than this are not tested against the patterns.
inline constexpr std::size_t kMaxCategoryMatchTextBytes = 4096;

// One thing to be placed: a file name, a file path or a URL carrying the name,
// and the URLs the download is known by.
struct Candidate {
  std::string path;
  std::vector<std::string> urls;
};

using CompiledPattern = std::shared_ptr<const re2::RE2>;

// The category's directory as an absolute path: an absolute directory as it
// is, a relative one below `base` (a leading "~/" of `base` is the home directory).
[[nodiscard]] Result<std::string> validate_category_directory(const Category& category,
                                                              std::string_view base);

// One pattern: nothing for a blank pattern, the compiled (case-insensitive)
// expression, or InvalidInput.
[[nodiscard]] Result<std::optional<CompiledPattern>> compile_url_pattern(std::string_view pattern,
                                                                         std::string_view mode);
// The category's non-blank patterns in order; the first refusal stops.
[[nodiscard]] Result<std::vector<CompiledPattern>> compile_category_patterns(
    const Category& category);

// The extension a candidate path stands for, lower-cased ("" when none).
[[nodiscard]] std::string candidate_extension(std::string_view path);

// The category of the candidates: a copy of the match with its directory
// resolved (and mode absolute), nothing when none matches or two candidates
// match categories with different directories, or the first refusal.
[[nodiscard]] Result<std::optional<Category>> resolve_category_for_candidate(
    const std::vector<Candidate>& candidates, const std::vector<Category>& categories,
    std::string_view base);

// Two paths equal component by component ("/a/b", "/a/b/" and "/a/./b" are one).
[[nodiscard]] bool same_path_components(std::string_view a, std::string_view b);

}  // namespace kestrune::downloads
