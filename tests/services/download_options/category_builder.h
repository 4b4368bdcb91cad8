#pragma once
// A download category built in one call, for the tests of category matching.

#include <string>
#include <vector>

#include "services/download_options/preferences.h"

namespace kestrune::testing {

inline downloads::Category category(
    std::string label, std::string directory, downloads::DirectoryMode mode,
    std::vector<std::string> extensions, std::vector<std::string> patterns = {},
    std::string pattern_mode = std::string(downloads::kDefaultUrlPatternMode)) {
  downloads::Category c;
  c.label = std::move(label);
  c.directory = std::move(directory);
  c.directory_mode = mode;
  c.extensions = std::move(extensions);
  c.url_patterns = std::move(patterns);
  c.url_pattern_mode = std::move(pattern_mode);
  return c;
}

}  // namespace kestrune::testing
