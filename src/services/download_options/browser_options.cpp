/*
 * Turns a download handed over by the browser, together with the stored preferences, into the JSON
 * options the engine is given. build_input_engine_options drives the work: it makes the suggested
 * name safe, settles the directory, and passes one URL list to both the category lookup and
 * choose_user_agent, whose answer goes into the header text. The first failing step ends the build
 * and its error goes to the caller, so no half-filled options come back. Apart from the loading of
 * preferences and the stat of a remembered folder, the functions work on their arguments alone and
 * keep no state between calls.
 */
#include "services/download_options/browser_options.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "net/text.h"
#include "net/url.h"
#include "services/config/files.h"
#include "services/config/preferences.h"
#include "services/config/store.h"
#include "services/download_options/categories.h"

namespace kestrune::downloads {

namespace {

using nlohmann::json;

// NAME_MAX of Linux file systems.
constexpr std::size_t kMaxFilenameBytes = 255;

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
using net::ascii_iequals;
using net::ascii_lower;

// Takes the part before the first dot, not a whole name; both callers cut it, so "con.tar.gz"
// arrives as "con". "com7" becomes "COM7" and is reserved, while "COM0" and "COM10" are not.
bool is_reserved_device_name(std::string_view stem) {
  std::string upper;
  upper.reserve(stem.size());
  for (char c : stem) upper.push_back(ascii_upper(c));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  return false;
}

// A token as HTTP defines a field name (RFC 9110 section 5.6.2).
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!alpha && !digit && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Control bytes other than tab (CR and LF among them) would end the header line.
bool has_control_byte(std::string_view value) {
  for (char c : value) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // would count as control bytes below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return true;
  }
  return false;
}

bool has_non_ascii_byte(std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::string lower_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(ascii_lower(c));
  return out;
}

bool present_and_not_empty(const std::optional<std::string>& text) {
  return text.has_value() && !text->empty();
}

// The insertion-ordered header set: a repeated name replaces the value in the
// place where the name was first added.
class HeaderSet {
 public:
  // Checks first and stores second, so a refused header leaves the set as it was. Names are stored
  // lower-cased, which makes the plain comparison below blind to ASCII case: adding "Accept: a"
  // and then "accept: b" leaves the single pair accept, b.
  Result<void> add(std::string_view name, std::string_view value) {
    if (!is_token(name)) return fail(AppError::invalid_input(std::string(kInvalidHeaderName)));
    if (has_control_byte(value)) {
      return fail(AppError::invalid_input(std::string(kInvalidHeaderValue)));
    }
    std::string lower = lower_ascii(name);
    for (auto& [existing, existing_value] : pairs_) {
      if (existing == lower) {
        existing_value = std::string(value);
        return {};
      }
    }
    pairs_.emplace_back(std::move(lower), std::string(value));
    return {};
  }

  // Joins the pairs with a newline between them and none after the last, so an empty set gives "".
  Result<std::string> lines() const {
    std::string out;
    for (const auto& [name, value] : pairs_) {
      // Tested here and not in add, so a non-ASCII value that a later add replaced does not fail
      // the request; only the values that remain count.
      if (has_non_ascii_byte(value)) {
        return fail(AppError::invalid_input(std::string(kHeaderNotText)));
      }
      if (!out.empty()) out.push_back('\n');
      out += name;
      out += ": ";
      out += value;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The path of a URL, percent-decoded when that gives UTF-8; "" when it does not parse.
std::string decoded_url_path(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) return {};
  const std::string encoded = url->pathname();
  std::string decoded = net::percent_decode(encoded);
  // Text that the lossy conversion changes was not valid UTF-8. "/caf%C3%A9" is returned decoded,
  // but "/caf%E9" would decode to a lone byte E9, so it stays percent-encoded.
  if (net::utf8_lossy(decoded) != decoded) return encoded;
  return decoded;
}

bool is_magnet_url(std::string_view text) {
  auto url = net::Url::parse(text);
  return url && url->scheme() == "magnet";
}

}  // namespace

Result<Preferences> load_browser_download_preferences(App& app) {
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) return fail(AppError::store(store.error()));
  return load_browser_download_preferences(**store);
}

// Separates two cases: a store without preferences is normal and gives a default Preferences,
// while preferences that exist but cannot be read come back as a store error and are not replaced
// by defaults.
Result<Preferences> load_browser_download_preferences(const config::ConfigStore& config_store) {
  auto preferences = config::preferences_store(config_store);
  // A fresh install has written no preferences yet: every key takes its default.
  if (!preferences) return Preferences{};
  auto read = read_download_preferences(*preferences);
  if (!read) return fail(AppError::store(read.error()));
  return std::move(*read);
}

Result<void> sanitize_download_filename(std::string_view name) {
  auto refuse = [] { return fail(AppError::invalid_input(std::string(kFilenameRefused))); };
  if (name.empty()) return {};
  // Without a dot, find gives npos and substr takes the whole name, so "nul" and "nul.txt" are
  // both caught.
  if (is_reserved_device_name(name.substr(0, name.find('.')))) return refuse();
  if (name == "." || name == "..") return refuse();
  if (name.back() == ' ' || name.back() == '.') return refuse();
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7f) return refuse();
    // U+0080..U+009F (C1 controls) are C2 80..C2 9F in UTF-8.
    if (b == 0xc2 && i + 1 < name.size()) {
      // The lead byte C2 alone proves nothing: C2 85 is a control character and is refused, but C2
      // A0, the no-break space, passes.
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return refuse();
    }
    if (std::string_view("\\/:<>\"|?*").find(name[i]) != std::string_view::npos) return refuse();
  }
  return {};
}

// Works in a fixed order: repair the UTF-8, replace characters, trim, guard device names, then cut
// to length. The later steps rely on the earlier ones, since the cut needs valid UTF-8 to find
// character boundaries. For example " a/b:c.txt. " becomes " a_b_c.txt. " and then "a_b_c.txt".
Result<std::string> make_safe_download_filename(std::string_view name) {
  const std::string text = net::utf8_lossy(name);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f ||
        std::string_view("\\/:<>\"|?*").find(text[i]) != std::string_view::npos) {
      out.push_back('_');
    } else if (b == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out.push_back('_');  // a C1 control, two bytes in UTF-8
      // Skips the second byte of the pair, so one control character gives one "_" and no stray
      // continuation byte is left behind.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  // Leading blanks and trailing blanks and dots: the browsers' own rule too.
  const auto first = out.find_first_not_of(' ');
  // When there is no character other than a blank, first is npos and the whole text is erased.
  out.erase(0, first == std::string::npos ? out.size() : first);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  // A name made only of blanks and dots, such as "..", has been trimmed to nothing by now and is
  // refused.
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) {
    return fail(AppError::invalid_input(std::string(kFilenameRefused)));
  }
  // "con.txt" becomes "_con.txt". This has to come before the length test, because the added byte
  // counts toward the limit.
  if (is_reserved_device_name(std::string_view(out).substr(0, out.find('.')))) out.insert(0, "_");
  if (out.size() > kMaxFilenameBytes) {
    // Keep a short extension; cut the stem, never inside a UTF-8 sequence.
    const auto dot = out.rfind('.');
    // An extension counts up to 16 bytes with its dot, and a leading dot does not start one.
    // Anything longer is treated as part of the stem and may be cut.
    const std::string ext =
        dot != std::string::npos && dot > 0 && out.size() - dot <= 16 ? out.substr(dot) : "";
    // A 300-byte name ending in ".tar.gz" has the extension ".gz", so keep starts at 255 - 3 =
    // 252. The name is longer than the limit, so out[keep] exists; while that byte is a
    // continuation byte (10xxxxxx) the cut moves back to the start of its character.
    std::size_t keep = kMaxFilenameBytes - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xc0) == 0x80) --keep;
    // Without an extension the cut can fall right behind a blank or a dot, which is why the end is
    // trimmed once more.
    out = out.substr(0, keep) + ext;
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    if (out.empty()) return fail(AppError::invalid_input(std::string(kFilenameRefused)));
  }
  return out;
}

Result<void> check_remembered_save_location(const std::string& location) {
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0) {
    return fail(AppError::io(config::os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(AppError::invalid_input(std::string(kRememberedLocationNotDirectory)));
  }
  return {};
}

Result<void> validate_remembered_save_location(App& app, const json& options) {
  auto preferences = load_browser_download_preferences(app);
  if (!preferences) return fail(preferences.error());
  return validate_remembered_save_location(*preferences, options);
}

// Succeeds without touching the file system unless remembering is on, a location is stored and
// "dir" is a string equal to it. The comparison is byte for byte, so "/data/" is not taken for
// "/data".
Result<void> validate_remembered_save_location(const Preferences& preferences,
                                               const json& options) {
  if (!preferences.remember_save_location || preferences.last_save_location.empty()) return {};
  if (!options.is_object()) return {};
  auto dir = options.find("dir");
  if (dir == options.end() || !dir->is_string()) return {};
  if (dir->get_ref<const std::string&>() != preferences.last_save_location) return {};
  return check_remembered_save_location(preferences.last_save_location);
}

// The order matters to build_input_engine_options, which takes the front entry for the file name:
// the final URL when there is one, else the requested one. The list is never empty, because url is
// always added.
std::vector<std::string> input_url_list(const AddRequest& request) {
  std::vector<std::string> urls;
  if (request.final_url) urls.push_back(*request.final_url);
  urls.push_back(request.url);
  if (request.referer) urls.push_back(*request.referer);
  return urls;
}

bool host_pattern_matches(std::string_view pattern, std::string_view host) {
  // Greedy wildcard matching with one back-tracking point: linear in practice,
  // O(pattern * host) at worst, and host names are short.
  std::size_t p = 0;
  // p and h are the positions in pattern and host. star is the last "*" seen, and resume is where
  // in the host the text after that "*" was last tried.
  std::size_t h = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (h < host.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = h;
    } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(host[h])) {
      ++p;
      ++h;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last "*" swallows one more character and matching restarts behind it.
      // With "*.example.com" and "a.b.example.com", the "." after "a" fits but "b" is not "e", so
      // the star grows until it covers "a.b" and the rest fits.
      p = star + 1;
      h = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may match nothing; any other pattern text left over means the host was too
  // short, so "*.example.com" does not match "example.com".
  return p == pattern.size();
}

std::string choose_user_agent(const Preferences& preferences, const AddRequest& request,
                              const std::vector<std::string>& urls) {
  // URLs that do not parse or have no host add nothing here. With no hosts at all no rule can
  // apply, and the fallbacks at the end decide.
  std::vector<std::string> hosts;
  for (const auto& text : urls) {
    auto url = net::Url::parse(text);
    if (!url) continue;
    if (auto host = url->host_str()) hosts.push_back(std::move(*host));
  }
  // Rules are the outer loop, so their order decides and not the order of the URLs: an early rule
  // matching the referer's host beats a later one matching the final URL.
  for (const auto& rule : preferences.user_agent_rules) {
    if (!rule.enabled) continue;
    bool matched = false;
    for (const auto& host : hosts) {
      if (host_pattern_matches(rule.host_pattern, host)) {
        matched = true;
        break;
      }
    }
    if (!matched) continue;
    const Profile* profile = nullptr;
    for (const auto& candidate : preferences.user_agent_profiles) {
      if (candidate.id == rule.profile_id) {
        profile = &candidate;
        break;
      }
    }
    // A rule that names a missing profile is passed over, and later rules still get their turn.
    if (profile == nullptr) continue;
    // The matching rule ends the search even when it yields to the browser: without
    // override_plugin, a non-empty user agent of the request wins over the profile.
    if (!rule.override_plugin && present_and_not_empty(request.user_agent)) {
      return *request.user_agent;
    }
    return profile->value;
  }
  if (present_and_not_empty(request.user_agent)) return *request.user_agent;
  return preferences.user_agent;
}

bool is_forbidden_forwarded_header(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames{
      "host",    "content-length", "transfer-encoding", "connection", "keep-alive", "te",
      "trailer", "upgrade"};
  for (auto forbidden : kNames) {
    if (ascii_iequals(name, forbidden)) return true;
  }
  // Covers the whole family by prefix, for example Proxy-Authorization and Proxy-Connection.
  return name.size() >= 6 && ascii_iequals(name.substr(0, 6), "proxy-");
}

// Later additions win. A "Cookie: a=1" among the request headers followed by request.cookie "b=2"
// gives one line, "cookie: b=2", at the place of the first. An empty user_agent adds nothing, so a
// user-agent among the request headers then stays.
Result<std::string> build_request_header_lines(const AddRequest& request,
                                               std::string_view user_agent) {
  HeaderSet headers;
  for (const auto& header : request.request_headers) {
    // Checked like every other header first, so a malformed one is refused
    // even when it would have been dropped.
    if (!is_token(header.name)) {
      return fail(AppError::invalid_input(std::string(kInvalidHeaderName)));
    }
    if (has_control_byte(header.value)) {
      return fail(AppError::invalid_input(std::string(kInvalidHeaderValue)));
    }
    if (is_forbidden_forwarded_header(header.name)) continue;
    if (auto added = headers.add(header.name, header.value); !added) return fail(added.error());
  }
  if (present_and_not_empty(request.cookie)) {
    if (auto added = headers.add("cookie", *request.cookie); !added) return fail(added.error());
  }
  if (present_and_not_empty(request.referer)) {
    if (auto added = headers.add("referer", *request.referer); !added) return fail(added.error());
  }
  if (!user_agent.empty()) {
    if (auto added = headers.add("user-agent", user_agent); !added) return fail(added.error());
  }
  return headers.lines();
}

// "dir" is written in layers: the preference's directory first, then the remembered location or
// else a matching category's directory over it.
Result<json> build_input_engine_options(const Preferences& preferences, const AddRequest& request) {
  json options = json::object();
  if (!preferences.dir.empty()) options["dir"] = preferences.dir;

  if (present_and_not_empty(request.filename)) {
    // The engine names the file after the hint, so it must be a plain name.
    auto safe = make_safe_download_filename(*request.filename);
    if (!safe) return fail(safe.error());
    options["filename-hint"] = std::move(*safe);
    options["filename-hint-source"] =
        request.filename_source == FilenameSource::Suggested ? "suggested" : "browser";
  }

  const std::vector<std::string> urls = input_url_list(request);
  if (preferences.remember_save_location && !preferences.last_save_location.empty()) {
    // A remembered folder that is gone or is not a directory fails the whole build; there is no
    // fall back to the default directory.
    if (auto checked = check_remembered_save_location(preferences.last_save_location); !checked) {
      return fail(checked.error());
    }
    options["dir"] = preferences.last_save_location;
  } else if (preferences.file_category_enabled && !is_magnet_url(request.url)) {
    Candidate candidate;
    candidate.path = request.filename ? *request.filename : decoded_url_path(urls.front());
    candidate.urls = urls;
    std::vector<Candidate> candidates;
    candidates.push_back(std::move(candidate));
    auto category =
        resolve_category_for_candidate(candidates, preferences.file_categories, preferences.dir);
    if (!category) return fail(category.error());
    // When no category matches, the default directory set at the top stays.
    if (*category) options["dir"] = (*category)->directory;
  }

  const std::string user_agent = choose_user_agent(preferences, request, urls);
  auto lines = build_request_header_lines(request, user_agent);
  if (!lines) return fail(lines.error());
  if (!lines->empty()) options["header"] = std::move(*lines);
  return options;
}

// Files already chosen through a non-empty "select-file" mean no pause. Otherwise each policy
// other than DownloadAll pauses, and DownloadAll itself pauses while categories are enabled and at
// least one exists. The returned value and "pause-metadata" always agree.
bool build_bt_add_options(const Preferences& preferences, json& options) {
  bool pause = false;
  auto select = options.find("select-file");
  const bool files_chosen = select != options.end() && select->is_string() &&
                            !select->get_ref<const std::string&>().empty();
  if (!files_chosen) {
    if (preferences.magnet_file_selection_policy != MagnetSelectionPolicy::DownloadAll) {
      pause = true;
    } else {
      pause = preferences.file_category_enabled && !preferences.file_categories.empty();
    }
  }
  options["pause-metadata"] = pause ? "true" : "false";
  options["check-integrity"] = "true";
  options["force-save"] = "true";
  return pause;
}

}  // namespace kestrune::downloads
