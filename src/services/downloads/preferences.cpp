/*
 * Reads download preferences and their nested records from parsed JSON, strictly and without type
 * conversion, and writes a category back out. A RecordSpec per type lists the keys and a callback
 * that stores one numbered field; read_record drives it for both the object and the array form,
 * and read_list repeats that over a sequence. Errors travel upwards as text, and the first one
 * ends the read, so no partly filled record is returned. load_download_preferences joins this to
 * the config store and turns each failure into a store error.
 */
#include "services/downloads/preferences.h"

#include <fmt/format.h>

#include <array>
#include <functional>

#include "json/describe.h"
#include "services/config/preferences.h"
#include "services/config/store.h"

namespace kestrune::downloads {

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Enumerations

template <class E, std::size_t N>
ReadOutcome<E> variant_named(std::string_view name, const std::array<std::string_view, N>& names) {
  // The array index is cast straight to the enumerator, so `names` must follow declaration order
  // from zero: "manual" sits at 1 in kPolicyNames and becomes the policy with value 1.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  std::string expected;
  // A pair reads "`relative` or `absolute`"; the three-name arrays read "one of `confirm`,
  // `background`, `show`".
  if (N == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

// A variant name as a string, or an object whose only member is the name with null.
template <class E, std::size_t N>
ReadOutcome<E> read_enum(const json& value, const std::array<std::string_view, N>& names) {
  if (value.is_string()) return variant_named<E>(value.get_ref<const std::string&>(), names);
  if (value.is_object()) {
    // Rejects {} as well as objects with several members, so begin() below refers to a real entry.
    if (value.size() != 1) {
      return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    auto it = value.begin();
    auto variant = variant_named<E>(it.key(), names);
    // An unknown name is reported ahead of a bad payload: {"bogus": 1} complains about the
    // variant, {"show": 1} about the value not being a unit.
    if (!variant) return variant;
    if (!it.value().is_null()) return std::unexpected(kestrune::json::invalid_type(it.value(), "unit"));
    return variant;
  }
  return std::unexpected(kestrune::json::invalid_type(value, "string or map"));
}

// Reading turns a position into an enumerator and the name functions turn it back, so these lists
// and their enumerations must be changed together.
constexpr std::array<std::string_view, 3> kBehaviorNames{"confirm", "background", "show"};
constexpr std::array<std::string_view, 2> kDirectoryModeNames{"relative", "absolute"};
constexpr std::array<std::string_view, 3> kPolicyNames{"prompt", "manual", "download-all"};

// ---------------------------------------------------------------------------
// Records: the object form (unknown keys skipped, missing required fields named
// in field order) and the array form (field values in field order, the
// defaulted tail may be left off).

template <class T>
struct RecordSpec {
  // Used only in error texts, as in "struct Rule".
  std::string_view name;
  // A key's position is its field number: the same number goes to `read_field` and is the element
  // index in the array form.
  std::vector<std::string_view> keys;
  std::size_t required;  // the first `required` fields have no default
  // Stores the value into the numbered field and returns nothing on success, or the error text.
  std::function<std::optional<std::string>(T&, std::size_t, const json&)> read_field;
};

// Starts from a default-constructed T, so fields absent from the input keep their member
// initializers, such as "wildcard" for a category's url_pattern_mode.
template <class T>
ReadOutcome<T> read_record(const json& value, const RecordSpec<T>& spec) {
  T out{};
  const std::size_t n = spec.keys.size();
  if (value.is_object()) {
    // Records which fields were present, since a default value in `out` cannot be told apart from
    // one that was read.
    std::vector<bool> seen(n, false);
    for (const auto& [key, member] : value.items()) {
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (spec.keys[i] == key) index = i;
      }
      // Unknown keys are passed over before their value is looked at, so any type is accepted
      // under them.
      if (index == n) continue;
      // A wrong type wins over a missing field, because members are read before the check below:
      // {"enabled": 1} as a Rule reports the type, not the absent `hostPattern`.
      if (auto error = spec.read_field(out, index, member)) return std::unexpected(*error);
      seen[index] = true;
    }
    // Only the first gap is named. A category with just label and directory gives "missing field
    // `directoryMode`".
    for (std::size_t i = 0; i < spec.required; ++i) {
      if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", spec.keys[i]));
    }
    return out;
  }
  if (value.is_array()) {
    // For Category, with 4 required of 7 fields, 4 to 7 values pass. Three give "invalid length 3,
    // expected struct Category with 7 elements", and eight fail the next check.
    if (value.size() < spec.required) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         value.size(), spec.name, n));
    }
    if (value.size() > n) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto error = spec.read_field(out, i, value[i])) return std::unexpected(*error);
    }
    return out;
  }
  return std::unexpected(kestrune::json::invalid_type(value, fmt::format("struct {}", spec.name)));
}

// All or nothing: one bad element discards the records already read. An empty array gives an empty
// vector.
template <class T>
ReadOutcome<std::vector<T>> read_list(const json& value, const RecordSpec<T>& spec) {
  if (!value.is_array()) return std::unexpected(kestrune::json::invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto record = read_record(element, spec);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// The type is checked before `out` is written, so a null or a number is an error and leaves the
// field as it was.
std::optional<std::string> read_string(std::string& out, const json& v) {
  if (!v.is_string()) return kestrune::json::invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> read_bool(bool& out, const json& v) {
  if (!v.is_boolean()) return kestrune::json::invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_strings(std::vector<std::string>& out, const json& v) {
  if (!v.is_array()) return kestrune::json::invalid_type(v, "a sequence");
  // `out` may be left partly filled if a later item is not a string. read_record then returns the
  // error and drops the whole record, so the partial list does not get out.
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return kestrune::json::invalid_type(item, "a string");
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

template <class E, std::size_t N>
std::optional<std::string> read_enum_into(E& out, const json& v,
                                          const std::array<std::string_view, N>& names) {
  auto e = read_enum<E>(v, names);
  if (!e) return e.error();
  out = *e;
  return std::nullopt;
}

// The key list and the switch must stay in the same order, since only the number links them; the
// default branch serves index 3. All four fields are required.
const RecordSpec<Rule>& rule_spec() {
  static const RecordSpec<Rule> spec{
      "Rule",
      {"enabled", "hostPattern", "profileId", "overridePlugin"},
      4,
      [](Rule& r, std::size_t i, const json& v) -> std::optional<std::string> {
        switch (i) {
          case 0:
            return read_bool(r.enabled, v);
          case 1:
            return read_string(r.host_pattern, v);
          case 2:
            return read_string(r.profile_id, v);
          default:
            return read_bool(r.override_plugin, v);
        }
      }};
  return spec;
}

const RecordSpec<Profile>& profile_spec() {
  static const RecordSpec<Profile> spec{
      "Profile", {"id", "value"}, 2,
      [](Profile& p, std::size_t i, const json& v) -> std::optional<std::string> {
        return i == 0 ? read_string(p.id, v) : read_string(p.value, v);
      }};
  return spec;
}

// Shared by category_spec and category_field_name, so both number the fields alike.
constexpr std::array<std::string_view, 7> kCategoryKeys{
    "label", "directory", "directoryMode", "extensions", "urlPatterns", "urlPatternMode",
    "builtIn"};

// The first four keys, label to extensions, are required. A new optional key must go after them
// and a new required one before urlPatterns, with the count and the case numbers adjusted.
const RecordSpec<Category>& category_spec() {
  static const RecordSpec<Category> spec{
      "Category",
      {kCategoryKeys.begin(), kCategoryKeys.end()},
      4,
      [](Category& c, std::size_t i, const json& v) -> std::optional<std::string> {
        switch (i) {
          case 0:
            return read_string(c.label, v);
          case 1:
            return read_string(c.directory, v);
          case 2:
            return read_enum_into(c.directory_mode, v, kDirectoryModeNames);
          case 3:
            return read_strings(c.extensions, v);
          case 4:
            return read_strings(c.url_patterns, v);
          case 5:
            // Any string is accepted as the pattern mode; unlike directoryMode, it is not checked
            // against a list of names here.
            return read_string(c.url_pattern_mode, v);
          default:
            return read_bool(c.built_in, v);
        }
      }};
  return spec;
}

// Bridges the list readers, which return a value, and `read_field`, which fills a member and
// returns an error. On failure the member is left alone.
template <class T>
std::optional<std::string> assign(ReadOutcome<T> read, T& out) {
  if (!read) return read.error();
  out = std::move(*read);
  return std::nullopt;
}

// With zero required fields, {} is valid and yields the defaults.
const RecordSpec<Preferences>& preferences_spec() {
  static const RecordSpec<Preferences> spec{
      "Preferences",
      {"extensionDownloadBehavior", "dir", "rememberSaveLocation", "lastSaveLocation",
       "fileCategoryEnabled", "fileCategories", "magnetFileSelectionPolicy", "userAgent",
       "userAgentProfiles", "userAgentRules"},
      0,
      [](Preferences& p, std::size_t i, const json& v) -> std::optional<std::string> {
        switch (i) {
          case 0:
            return read_enum_into(p.extension_download_behavior, v, kBehaviorNames);
          case 1:
            return read_string(p.dir, v);
          case 2:
            return read_bool(p.remember_save_location, v);
          case 3:
            return read_string(p.last_save_location, v);
          case 4:
            return read_bool(p.file_category_enabled, v);
          case 5:
            // An error inside one category comes back unchanged as the error of the whole
            // preferences read, without saying which element it was.
            return assign(deserialize_category(v), p.file_categories);
          case 6:
            return read_enum_into(p.magnet_file_selection_policy, v, kPolicyNames);
          case 7:
            return read_string(p.user_agent, v);
          case 8:
            return assign(deserialize_profile(v), p.user_agent_profiles);
          default:
            return assign(deserialize_rule(v), p.user_agent_rules);
        }
      }};
  return spec;
}

}  // namespace

// The index is not range-checked, so `b` must be a declared enumerator.
std::string_view extension_download_behavior_name(ExtensionDownloadBehavior b) {
  return kBehaviorNames[static_cast<std::size_t>(b)];
}

std::string_view directory_mode_name(DirectoryMode mode) {
  return kDirectoryModeNames[static_cast<std::size_t>(mode)];
}

ReadOutcome<std::vector<Rule>> deserialize_rule(const json& value) {
  return read_list(value, rule_spec());
}

ReadOutcome<std::vector<Profile>> deserialize_profile(const json& value) {
  return read_list(value, profile_spec());
}

ReadOutcome<std::vector<Category>> deserialize_category(const json& value) {
  return read_list(value, category_spec());
}

// Uses the same spec as deserialize_category, so a lone category and a list element follow
// identical rules.
ReadOutcome<Category> read_category(const json& value) {
  return read_record(value, category_spec());
}

// Gives "label" 0 and "builtIn" 6; the comparison is exact, so "builtin" gives nothing.
std::optional<std::size_t> category_field_name(std::string_view key) {
  for (std::size_t i = 0; i < kCategoryKeys.size(); ++i) {
    if (kCategoryKeys[i] == key) return i;
  }
  return std::nullopt;
}

ReadOutcome<ExtensionDownloadBehavior> deserialize_extension_download_behavior(const json& value) {
  return read_enum<ExtensionDownloadBehavior>(value, kBehaviorNames);
}

ReadOutcome<DirectoryMode> deserialize_directory_mode(const json& value) {
  return read_enum<DirectoryMode>(value, kDirectoryModeNames);
}

ReadOutcome<MagnetSelectionPolicy> deserialize_magnet_selection_policy(const json& value) {
  return read_enum<MagnetSelectionPolicy>(value, kPolicyNames);
}

ReadOutcome<MagnetSelectionPolicy> magnet_selection_policy_visitor(std::string_view name) {
  return variant_named<MagnetSelectionPolicy>(name, kPolicyNames);
}

ReadOutcome<Preferences> read_download_preferences(const json& value) {
  // The preferences are the object config.json keeps; no positional form.
  if (!value.is_object()) {
    // read_record would accept an array, and since no field is required, even [] would pass as a
    // full set of defaults.
    return std::unexpected(kestrune::json::invalid_type(value, "struct Preferences"));
  }
  return read_record(value, preferences_spec());
}

Result<Preferences> load_download_preferences(App& app) {
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) return fail(AppError::store(store.error()));
  auto preferences = config::preferences_store(**store);
  // Missing preferences are an error here; defaults only fill in keys absent from an object that
  // exists.
  if (!preferences) return fail(AppError::store("Preferences are unavailable"));
  auto read = read_download_preferences(*preferences);
  if (!read) return fail(AppError::store(read.error()));
  return std::move(*read);
}

// Writes all seven keys, defaults included, with the spellings of kCategoryKeys, so that
// read_category accepts the result.
json category_to_json(const Category& category) {
  return json{{"label", category.label},
              {"directory", category.directory},
              {"directoryMode", directory_mode_name(category.directory_mode)},
              {"extensions", category.extensions},
              {"urlPatterns", category.url_patterns},
              {"urlPatternMode", category.url_pattern_mode},
              {"builtIn", category.built_in}};
}

}  // namespace kestrune::downloads
