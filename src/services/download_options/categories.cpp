/*
 * Finds the category a download falls into and turns that category's directory into an absolute
 * path. resolve_category_for_candidate leads: it compiles the URL patterns of all categories,
 * derives an extension from each candidate's path, takes the first category that fits and resolves
 * its directory against the base. Candidates that match must agree on the directory, or the answer
 * is no category at all. Nothing is cached between calls, so patterns are compiled anew each time.
 */
#include "services/download_options/categories.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/paths.h"
#include "net/text.h"
#include "net/url.h"

namespace kestrune::downloads {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModeMismatch = "Category directory does not match its path mode";
constexpr std::string_view kNoHome = "Home directory is unavailable";
constexpr std::string_view kBaseNotAbsolute = "Default download directory must be absolute";

// $HOME when set, else the password database entry of the running user.
std::optional<fs::path> home_directory() {
  // An empty HOME counts as unset and leads on to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, hence the fixed fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so found has to be tested as well.
  // pw_dir points into buffer; the path returned below is a copy that outlives it.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

bool is_blank(std::string_view text) {
  return net::trim_unicode_whitespace(text).empty();
}

// Path components as the comparison sees them: separators collapsed, "." dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") out.push_back(part);
    at = end + 1;
  }
  return out;
}

// The extension of a path's last component: the text after its last dot;
// none for "..", a name without a dot or a name whose only dot leads.
std::string path_extension(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return {};
  std::string_view name = parts.back();
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // Only the last dot counts: "archive.tar.GZ" gives "gz".
  return net::ascii_lowercase(name.substr(dot + 1));
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return net::ascii_iequals(a, b);
}

// category points into the caller's list, which must stay alive and unchanged while this is in
// use.
struct CompiledCategory {
  const Category* category;
  std::vector<CompiledPattern> patterns;
};

// One pattern found in one URL or in the path is enough. The search is unanchored, so a regex may
// match anywhere in the text, while wildcard patterns carry their own anchors. A text over the
// size limit is skipped by itself and the others are still tried.
bool pattern_test(const CompiledCategory& compiled, const Candidate& candidate) {
  auto test = [&](const std::string& text) {
    if (text.size() > kMaxCategoryMatchTextBytes) return false;
    for (const auto& pattern : compiled.patterns) {
      if (re2::RE2::PartialMatch(text, *pattern)) return true;
    }
    return false;
  };
  for (const auto& url : candidate.urls) {
    if (test(url)) return true;
  }
  return test(candidate.path);
}

// With extensions listed, the extension must be among them and, if there are patterns, one of
// those must match too. Without extensions the patterns decide alone, and a category with neither
// never matches.
bool category_matches(const CompiledCategory& compiled, const Candidate& candidate,
                      std::string_view extension) {
  const Category& category = *compiled.category;
  if (!category.extensions.empty()) {
    bool listed = false;
    for (const auto& entry : category.extensions) {
      // Blanks and leading dots are dropped, so "pdf", ".PDF" and " .pdf" all stand for the same
      // extension.
      std::string_view wanted = net::trim_unicode_whitespace(entry);
      while (wanted.starts_with('.')) wanted.remove_prefix(1);
      if (equals_ignore_ascii_case(wanted, extension)) {
        listed = true;
        break;
      }
    }
    if (!listed) return false;
    return compiled.patterns.empty() || pattern_test(compiled, candidate);
  }
  return !compiled.patterns.empty() && pattern_test(compiled, candidate);
}

}  // namespace

Result<std::string> validate_category_directory(const Category& category, std::string_view base) {
  const std::string& directory = category.directory;
  if (auto usable = check_path_text(directory); !usable) return fail(usable.error());
  if (auto usable = check_path_text(base); !usable) return fail(usable.error());
  const bool absolute = directory.starts_with('/');
  if (category.directory_mode == DirectoryMode::Absolute) {
    if (!absolute) return fail(AppError::invalid_input(std::string(kModeMismatch)));
    return directory;
  }
  if (absolute) return fail(AppError::invalid_input(std::string(kModeMismatch)));
  // Compares whole components, so "a/../b" is refused but "a..b" is an ordinary name. This keeps a
  // relative directory from stepping up out of the base by its text.
  for (const auto& part : fs::path(directory)) {
    if (part == "..") return fail(AppError::invalid_input(std::string(kModeMismatch)));
  }

  fs::path root;
  // With HOME "/home/u", base "~/Downloads" and directory "Music" give "/home/u/Downloads/Music".
  // A bare "~" is not expanded and fails the absolute check below.
  if (base.size() >= 2 && (base.starts_with("~/") || base.starts_with("~\\"))) {
    auto home = home_directory();
    if (!home) return fail(AppError::invalid_input(std::string(kNoHome)));
    root = *home / base.substr(2);
  } else {
    root = fs::path(base);
  }
  // Tested after the expansion, because HOME itself may hold a relative path.
  if (!root.string().starts_with('/')) {
    return fail(AppError::invalid_input(std::string(kBaseNotAbsolute)));
  }
  return net::utf8_lossy((root / directory).string());
}

Result<std::optional<CompiledPattern>> compile_url_pattern(std::string_view pattern,
                                                           std::string_view mode) {
  // Comes before the checks of length and mode, so a blank pattern is no error whatever its mode.
  if (is_blank(pattern)) return std::optional<CompiledPattern>{};
  if (pattern.size() > kMaxCategoryPatternBytes) {
    return fail(AppError::invalid_input("Category URL pattern exceeds 512 bytes"));
  }
  std::string expression;
  if (mode == "regex") {
    expression = std::string(pattern);
  } else if (mode == "wildcard") {
    // Everything stands for itself but "*", which is any run of characters.
    std::string quoted = re2::RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
    expression.reserve(quoted.size() + 2);
    expression.push_back('^');
    // QuoteMeta turns "*.iso" into "\*\.iso", and this loop makes "^.*\.iso$" of it. Escapes are
    // read in pairs: a literal backslash before a star is quoted as "\\\*", and stepping over both
    // bytes of "\\" keeps its second one from being read as the start of the next escape.
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] == '\\' && i + 1 < quoted.size()) {
        // One escape pair; only the escaped "*" changes meaning.
        if (quoted[i + 1] == '*') {
          expression += ".*";
        } else {
          expression.append(quoted, i, 2);
        }
        ++i;
      } else {
        expression += quoted[i];
      }
    }
    expression += '$';
  } else {
    return fail(AppError::invalid_input("Unsupported category pattern mode"));
  }
  re2::RE2::Options options;
  options.set_case_sensitive(false);
  // The error text goes back to the caller below, so RE2 need not log it as well.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(expression, options);
  if (!compiled->ok()) {
    return fail(AppError::invalid_input("Invalid category URL pattern: " + compiled->error()));
  }
  return std::optional<CompiledPattern>(std::move(compiled));
}

// The result can be shorter than url_patterns. A category whose patterns are all blank ends up
// with none and is judged by its extensions alone.
Result<std::vector<CompiledPattern>> compile_category_patterns(const Category& category) {
  std::vector<CompiledPattern> out;
  for (const auto& pattern : category.url_patterns) {
    auto compiled = compile_url_pattern(pattern, category.url_pattern_mode);
    if (!compiled) return fail(compiled.error());
    if (*compiled) out.push_back(std::move(**compiled));
  }
  return out;
}

std::string candidate_extension(std::string_view path) {
  if (auto url = net::Url::parse(path)) {
    const std::string& scheme = url->scheme();
    if (scheme == "http" || scheme == "https" || scheme == "sftp") {
      const std::string encoded = url->pathname();
      std::string decoded = net::percent_decode(encoded);
      if (net::utf8_lossy(decoded) != decoded) decoded = encoded;
      return path_extension(decoded);
    }
    if (scheme == "data" || scheme == "blob" || scheme == "magnet") return {};
  }
  // Text that is not a URL, or has a scheme not handled above, is read as a plain path.
  return path_extension(path);
}

Result<std::optional<Category>> resolve_category_for_candidate(
    const std::vector<Candidate>& candidates, const std::vector<Category>& categories,
    std::string_view base) {
  // Every category compiles before anything is matched: one bad pattern
  // refuses the list, whether or not its category would have matched.
  std::vector<CompiledCategory> compiled;
  compiled.reserve(categories.size());
  for (const auto& category : categories) {
    auto patterns = compile_category_patterns(category);
    if (!patterns) return fail(patterns.error());
    // The address is that of the element in categories, not of a copy, so it stays valid for the
    // whole call.
    compiled.push_back({&category, std::move(*patterns)});
  }

  std::optional<Category> best;
  for (const auto& candidate : candidates) {
    if (is_blank(candidate.path)) continue;
    if (categories.empty()) return std::optional<Category>{};
    const std::string extension = candidate_extension(candidate.path);
    const CompiledCategory* match = nullptr;
    for (const auto& c : compiled) {
      if (category_matches(c, candidate, extension)) {
        match = &c;
        // List order is the priority: when several categories fit, the earliest wins.
        break;
      }
    }
    // A candidate without a category does not stand in the way of the others.
    if (match == nullptr) continue;
    auto directory = validate_category_directory(*match->category, base);
    if (!directory) return fail(directory.error());
    // Compared by components, so "/d/a" and "/d/a/" do not count as a conflict.
    if (best && !same_path_components(best->directory, *directory)) {
      return std::optional<Category>{};
    }
    // Changes a copy, so the caller's category keeps its own directory and mode. When several
    // candidates agree, the last one's category is returned.
    Category resolved = *match->category;
    resolved.directory = std::move(*directory);
    resolved.directory_mode = DirectoryMode::Absolute;
    best = std::move(resolved);
  }
  return best;
}

bool same_path_components(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

}  // namespace kestrune::downloads
