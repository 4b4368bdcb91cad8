#pragma once
// The download preferences: the members of config.json's "preferences" object
// that decide where and how downloads handed over from outside the front end
// are placed, and the records held in them (user-agent rules and profiles,
// file categories). Read anew by every caller; nothing is cached.
//
//   auto prefs = downloads::load_download_preferences(app);
//   if (!prefs) return fail(prefs.error());           // Store "Preferences are unavailable", ...
//   prefs->magnet_file_selection_policy;              // MagnetSelectionPolicy::Prompt by default
//
// Reading is strict: an absent key takes its default, but a value of the wrong
// JSON type anywhere (one bad category included) fails the whole read.

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "database/selection.h"

namespace kestrune {
class App;
}

namespace kestrune::record_io {
struct RecordDesc;
}

namespace kestrune::downloads {

// Shared with the task service and the state database.
using database::MagnetSelectionPolicy;

enum class ExtensionDownloadBehavior { Confirm, Background, Show };
enum class DirectoryMode { Relative, Absolute };

[[nodiscard]] std::string_view extension_download_behavior_name(ExtensionDownloadBehavior b);
[[nodiscard]] std::string_view directory_mode_name(DirectoryMode mode);

// Picks a user-agent profile for downloads whose URL hosts match `host_pattern`.
struct Rule {
  bool enabled = false;
  std::string host_pattern;
  std::string profile_id;
  bool override_plugin = false;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// A named user-agent string.
struct Profile {
  std::string id;
  std::string value;

  friend bool operator==(const Profile&, const Profile&) = default;
};

inline constexpr std::string_view kDefaultUrlPatternMode = "wildcard";

// A file category: routes downloads into a directory by extension and URL pattern.
struct Category {
  std::string label;
  std::string directory;
  DirectoryMode directory_mode = DirectoryMode::Relative;
  std::vector<std::string> extensions;
  std::vector<std::string> url_patterns;
  std::string url_pattern_mode{kDefaultUrlPatternMode};  // examined only when compiled
  bool built_in = false;                                 // JSON key "builtIn"

  friend bool operator==(const Category&, const Category&) = default;
};

struct Preferences {
  ExtensionDownloadBehavior extension_download_behavior = ExtensionDownloadBehavior::Confirm;
  std::string dir;  // the default download directory; empty for none
  bool remember_save_location = false;
  std::string last_save_location;
  bool file_category_enabled = false;
  std::vector<Category> file_categories;  // the matching order
  MagnetSelectionPolicy magnet_file_selection_policy = MagnetSelectionPolicy::Prompt;
  std::string user_agent;
  std::vector<Profile> user_agent_profiles;
  std::vector<Rule> user_agent_rules;
};

// --- readers ---------------------------------------------------------------------
// Each reads a parsed JSON value; the error is the reader's message
// ("missing field `label`", "invalid type: null, expected a string", ...).
// A record reads from an object (unknown keys skipped) or from an array of its
// field values in field order; an enumeration from its variant name or from an
// object whose single member is that name with the value null.

template <class T>
using ReadOutcome = std::expected<T, std::string>;

// The record descriptions behind the readers (json/reader.h).
const kestrune::record_io::RecordDesc& json_record(const Rule*);
const kestrune::record_io::RecordDesc& json_record(const Profile*);
const kestrune::record_io::RecordDesc& json_record(const Category*);
const kestrune::record_io::RecordDesc& json_record(const Preferences*);

[[nodiscard]] ReadOutcome<std::vector<Rule>> deserialize_rule(const nlohmann::json& value);
[[nodiscard]] ReadOutcome<std::vector<Profile>> deserialize_profile(const nlohmann::json& value);
[[nodiscard]] ReadOutcome<std::vector<Category>> deserialize_category(const nlohmann::json& value);
// One category record (the element reader of deserialize_category).
[[nodiscard]] ReadOutcome<Category> read_category(const nlohmann::json& value);
// The field number 0..6 of a Category key (exact, case-sensitive), or nothing.
[[nodiscard]] std::optional<std::size_t> category_field_name(std::string_view key);
[[nodiscard]] ReadOutcome<ExtensionDownloadBehavior> deserialize_extension_download_behavior(
    const nlohmann::json& value);
[[nodiscard]] ReadOutcome<DirectoryMode> deserialize_directory_mode(const nlohmann::json& value);
[[nodiscard]] ReadOutcome<MagnetSelectionPolicy> deserialize_magnet_selection_policy(
    const nlohmann::json& value);
// The variant of one name; the error lists the accepted names.
[[nodiscard]] ReadOutcome<MagnetSelectionPolicy> magnet_selection_policy_visitor(
    std::string_view name);

// The whole "preferences" object.
[[nodiscard]] ReadOutcome<Preferences> read_download_preferences(const nlohmann::json& value);

// Opens config.json and reads its "preferences": Store with the store's error
// text, "Preferences are unavailable" without the key, or the reader's message.
[[nodiscard]] Result<Preferences> load_download_preferences(App& app);

// The category as the front end sends and receives it (camelCase keys).
[[nodiscard]] nlohmann::json category_to_json(const Category& category);

}  // namespace kestrune::downloads
