/*
 * Turns parsed JSON into download preferences and their nested rules, profiles and categories, and
 * turns a category back into JSON. Each record type has one static field table, returned by a
 * json_record overload; read_described hands the value to the generic record reader, which works
 * from those tables. Enumerations are matched against name arrays, either directly through
 * read_enum or inside a record through named_field. load_download_preferences runs the whole path:
 * open the config store, find the preferences in it, read them, and map a failure at each stage to
 * a store error.
 */
#include "services/download_options/preferences.h"

#include <fmt/format.h>

#include <array>

#include "record_io/describe.h"
#include "record_io/reader.h"
#include "services/config/preferences.h"
#include "services/config/store.h"

namespace kestrune::downloads {

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------
// Enumerations

template <class E, std::size_t N>
ReadOutcome<E> variant_named(std::string_view name, const std::array<std::string_view, N>& names) {
  // The position of the match becomes the enumerator by a plain cast, so `names` must list the
  // variants in declaration order from zero: "background" is found at 1 and yields
  // ExtensionDownloadBehavior::Background. The comparison is exact, so "Background" fails.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  std::string expected;
  // Two names are joined with "or", longer lists are spelled out: "sideways" as a directory mode
  // gives "unknown variant `sideways`, expected `relative` or `absolute`".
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
    // An empty object is refused here too, so begin() below has a member to point at.
    if (value.size() != 1) {
      return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    auto it = value.begin();
    auto variant = variant_named<E>(it.key(), names);
    // The name is judged before its payload: {"bogus": 1} reports the unknown variant, while
    // {"show": 1} reports that a unit was expected.
    if (!variant) return variant;
    if (!it.value().is_null())
      return std::unexpected(kestrune::record_io::invalid_type(it.value(), "unit"));
    return variant;
  }
  return std::unexpected(kestrune::record_io::invalid_type(value, "string or map"));
}

// These arrays are indexed by enumerator value for both reading and writing. Adding or reordering
// an enumerator needs the same change here, or values are read and written under the wrong name.
constexpr std::array<std::string_view, 3> kBehaviorNames{"confirm", "background", "show"};
constexpr std::array<std::string_view, 2> kDirectoryModeNames{"relative", "absolute"};
constexpr std::array<std::string_view, 3> kPolicyNames{"prompt", "manual", "download-all"};

// The three enumerations read through the record reader with the forms and
// texts above ("string or map" where the reader's own enumerations say
// "variant identifier").
template <class E, const auto& Names>
std::optional<std::string> read_named(nlohmann::json& value, E& out) {
  // `out` is assigned on success only. An empty return means no error, the opposite sense of an
  // empty optional that signals a missing result.
  auto e = read_enum<E>(value, Names);
  if (!e) return e.error();
  out = *e;
  return std::nullopt;
}

// The inverse of read_named. The index is not range-checked, so `value` must be a declared
// enumerator.
template <class E, const auto& Names>
json write_named(const E& value) {
  return std::string(Names[static_cast<std::size_t>(value)]);
}

template <class E, const auto& Names>
const kestrune::record_io::TypeDesc& named_desc() {
  // One description exists for each pairing of E and Names, and its static lifetime lets
  // named_field keep its address in a field table.
  static const kestrune::record_io::TypeDesc desc =
      kestrune::record_io::custom_type<E, &read_named<E, Names>, &write_named<E, Names>>(
          "string or map");
  return desc;
}

// A record field of one of those enumerations.
template <auto Member, const auto& Names>
kestrune::record_io::FieldDesc named_field(std::string_view key,
                                           kestrune::record_io::Presence presence) {
  using Owner = typename kestrune::record_io::detail::MemberTraits<decltype(Member)>::Owner;
  using E = typename kestrune::record_io::detail::MemberTraits<decltype(Member)>::Type;
  // Member is a template argument, so the accessor captures nothing and unary plus can convert it
  // to a plain function pointer. It casts the untyped pointer back to Owner, so it must be given a
  // record of that type.
  return kestrune::record_io::FieldDesc{
      key,
      &named_desc<E, Names>(),
      +[](void* record) -> void* { return &(static_cast<Owner*>(record)->*Member); },
      presence,
      false,
  };
}

template <class T>
ReadOutcome<T> read_described(const json& value) {
  // The reader gets a temporary copy, which leaves the caller's const value untouched at the cost
  // of duplicating the whole tree.
  auto read = kestrune::record_io::read_value<T>(json(value));
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace

// Records read from an object (unknown keys skipped, missing required fields
// named in field order) or from an array of the field values in field order,
// whose defaulted tail may be left off.

const kestrune::record_io::RecordDesc& json_record(const Rule*) {
  // List order is the positional order: [true, "*.example", "p1", false] fills enabled,
  // host_pattern, profile_id and override_plugin. The unnamed pointer parameter only selects the
  // overload.
  static const kestrune::record_io::RecordDesc desc{
      "Rule",
      {
          kestrune::record_io::field<&Rule::enabled>("enabled"),
          kestrune::record_io::field<&Rule::host_pattern>("hostPattern"),
          kestrune::record_io::field<&Rule::profile_id>("profileId"),
          kestrune::record_io::field<&Rule::override_plugin>("overridePlugin"),
      }};
  return desc;
}

const kestrune::record_io::RecordDesc& json_record(const Profile*) {
  static const kestrune::record_io::RecordDesc desc{
      "Profile",
      {
          kestrune::record_io::field<&Profile::id>("id"),
          kestrune::record_io::field<&Profile::value>("value"),
      }};
  return desc;
}

const kestrune::record_io::RecordDesc& json_record(const Category*) {
  using kestrune::record_io::defaulted;
  using kestrune::record_io::field;
  // Positions matter twice: they define the array form and are the numbers category_field_name
  // returns, label 0 through builtIn 6. The three defaulted fields come last, so an array of four
  // values is enough; a required field placed after them would end that.
  static const kestrune::record_io::RecordDesc desc{
      "Category",
      {
          field<&Category::label>("label"),
          field<&Category::directory>("directory"),
          named_field<&Category::directory_mode, kDirectoryModeNames>(
              "directoryMode", kestrune::record_io::Presence::Required),
          field<&Category::extensions>("extensions"),
          field<&Category::url_patterns>("urlPatterns", defaulted),
          field<&Category::url_pattern_mode>("urlPatternMode", defaulted),
          field<&Category::built_in>("builtIn", defaulted),
      }};
  return desc;
}

// The preferences are the object config.json keeps: every member may be
// missing. (read_download_preferences refuses the array form.)
const kestrune::record_io::RecordDesc& json_record(const Preferences*) {
  using kestrune::record_io::defaulted;
  using kestrune::record_io::field;
  using kestrune::record_io::Presence;
  // Nothing is required, so an empty object reads as a Preferences made of defaults.
  static const kestrune::record_io::RecordDesc desc{
      "Preferences",
      {
          named_field<&Preferences::extension_download_behavior, kBehaviorNames>(
              "extensionDownloadBehavior", Presence::Defaulted),
          field<&Preferences::dir>("dir", defaulted),
          field<&Preferences::remember_save_location>("rememberSaveLocation", defaulted),
          field<&Preferences::last_save_location>("lastSaveLocation", defaulted),
          field<&Preferences::file_category_enabled>("fileCategoryEnabled", defaulted),
          field<&Preferences::file_categories>("fileCategories", defaulted),
          named_field<&Preferences::magnet_file_selection_policy, kPolicyNames>(
              "magnetFileSelectionPolicy", Presence::Defaulted),
          field<&Preferences::user_agent>("userAgent", defaulted),
          field<&Preferences::user_agent_profiles>("userAgentProfiles", defaulted),
          field<&Preferences::user_agent_rules>("userAgentRules", defaulted),
      }};
  return desc;
}

std::string_view extension_download_behavior_name(ExtensionDownloadBehavior b) {
  return kBehaviorNames[static_cast<std::size_t>(b)];
}

std::string_view directory_mode_name(DirectoryMode mode) {
  return kDirectoryModeNames[static_cast<std::size_t>(mode)];
}

ReadOutcome<std::vector<Rule>> deserialize_rule(const json& value) {
  return read_described<std::vector<Rule>>(value);
}

ReadOutcome<std::vector<Profile>> deserialize_profile(const json& value) {
  return read_described<std::vector<Profile>>(value);
}

ReadOutcome<std::vector<Category>> deserialize_category(const json& value) {
  return read_described<std::vector<Category>>(value);
}

ReadOutcome<Category> read_category(const json& value) {
  return read_described<Category>(value);
}

std::optional<std::size_t> category_field_name(std::string_view key) {
  // The null pointer is never dereferenced; its type picks the Category table.
  const auto& record = json_record(static_cast<const Category*>(nullptr));
  const std::size_t i = record.field_index(key);
  // A miss is reported as the field count, so "builtIn" gives 6 while an unknown key gives 7 and
  // becomes nullopt.
  if (i == record.fields.size()) return std::nullopt;
  return i;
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

// For callers that already hold the bare name; the single-key object form is not accepted on this
// route.
ReadOutcome<MagnetSelectionPolicy> magnet_selection_policy_visitor(std::string_view name) {
  return variant_named<MagnetSelectionPolicy>(name, kPolicyNames);
}

ReadOutcome<Preferences> read_download_preferences(const json& value) {
  // The preferences are the object config.json keeps; no positional form.
  if (!value.is_object()) {
    // The check has to come first because the described reader also takes arrays.
    return std::unexpected(kestrune::record_io::invalid_type(value, "struct Preferences"));
  }
  return read_described<Preferences>(value);
}

Result<Preferences> load_download_preferences(App& app) {
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) return fail(AppError::store(store.error()));
  auto preferences = config::preferences_store(**store);
  // A store that opens but has no preferences is an error, not a set of defaults. Defaults apply
  // only to keys missing inside an existing object.
  if (!preferences) return fail(AppError::store("Preferences are unavailable"));
  auto read = read_download_preferences(*preferences);
  if (!read) return fail(AppError::store(read.error()));
  return std::move(*read);
}

json category_to_json(const Category& category) {
  // The keys must match the Category table so that read_category can read the result back. All
  // seven members are written, including those still at their defaults.
  return json{{"label", category.label},
              {"directory", category.directory},
              {"directoryMode", directory_mode_name(category.directory_mode)},
              {"extensions", category.extensions},
              {"urlPatterns", category.url_patterns},
              {"urlPatternMode", category.url_pattern_mode},
              {"builtIn", category.built_in}};
}

}  // namespace kestrune::downloads
