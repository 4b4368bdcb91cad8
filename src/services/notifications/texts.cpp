/*
 * Turns an event, the user's settings and a task name into the title, body and locale of a
 * notification. notification_locale() takes the setting, or the environment when it is blank or
 * "auto", parses it into subtags and negotiates with the catalogue's locales from an exact match
 * down to loose ones. catalogue_text() then looks the key up in that locale, its parents and the
 * default locale, and fills in the placeholders. The catalogue is read from JSON files once, on
 * first use, and shared from then on. The start and lifecycle functions check the notification
 * switches first and return no text when nothing should be shown.
 */
#include "services/notifications/texts.h"

#include <fmt/format.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/log.h"
#include "services/tasks/history_record.h"

namespace kestrune::notifications {

// Only ASCII whitespace is cut. A text without any other character gives an empty string, which
// is_blank() relies on.
std::string trim_whitespace(std::string_view text) {
  const auto* ws = " \t\n\r\f\v";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

namespace {

constexpr std::string_view kTextsLogTarget = "kestrune_lib::services::notification";

bool is_blank(std::string_view s) {
  return trim_whitespace(s).empty();
}

// --- catalogue -----------------------------------------------------------------

std::filesystem::path resource_dir() {
  // A variable that is set but empty counts as unset, so the data directory beside the executable
  // is used.
  if (const char* dir = std::getenv("KESTRUNE_RESOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return executable_dir() / "data";
}

// --- language identifiers --------------------------------------------------------

// A parsed BCP 47 language identifier; empty members are absent.
struct LangId {
  std::string language;
  std::string script;
  std::string region;
  std::vector<std::string> variants;
};

// The cast matters: the cctype functions are undefined for negative values, which bytes above 127
// can be where char is signed. An empty view yields true, so callers check the length first.
bool all_of(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(),
                     [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// language (2-3 or 5-8 letters) [-script (4 letters)] [-region (2 letters | 3 digits)] *(-variant)
std::optional<LangId> parse_lang_id(std::string_view text) {
  // Splits at each dash and then consumes the parts in fixed order: "zh-hant-tw" becomes zh, Hant,
  // TW. An empty part, as in "en--US", fits no rule and fails the whole parse, and so does a
  // region placed after a variant.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  LangId id;
  std::size_t i = 0;
  const auto lang = parts[i];
  if (!((lang.size() >= 2 && lang.size() <= 3) || (lang.size() >= 5 && lang.size() <= 8)) ||
      !all_of(lang, std::isalpha)) {
    return std::nullopt;
  }
  id.language = lower(std::string(lang));
  ++i;
  if (i < parts.size() && parts[i].size() == 4 && all_of(parts[i], std::isalpha)) {
    // Case is normalised here (script as Hant, region upper, the rest lower), so later comparisons
    // can be plain string equality.
    id.script = lower(std::string(parts[i]));
    id.script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(id.script[0])));
    ++i;
  }
  if (i < parts.size() && ((parts[i].size() == 2 && all_of(parts[i], std::isalpha)) ||
                           (parts[i].size() == 3 && all_of(parts[i], std::isdigit)))) {
    id.region = upper(std::string(parts[i]));
    ++i;
  }
  for (; i < parts.size(); ++i) {
    const auto v = parts[i];
    const bool long_form = v.size() >= 5 && v.size() <= 8 && all_of(v, std::isalnum);
    // A four-character variant must start with a digit, as in "1996"; four letters are only
    // accepted as a script, directly after the language.
    const bool digit_form = v.size() == 4 && std::isdigit(static_cast<unsigned char>(v[0])) != 0 &&
                            all_of(v, std::isalnum);
    if (!long_form && !digit_form) return std::nullopt;
    id.variants.push_back(lower(std::string(v)));
  }
  return id;
}

// Adds the likely script and region from the CLDR data that ICU ships.
LangId maximize(const LangId& id) {
  // ICU wants underscores between subtags. Variants are left out of the query, but the copy made
  // below still carries them.
  std::string icu_id = id.language;
  if (!id.script.empty()) icu_id += "_" + id.script;
  if (!id.region.empty()) icu_id += "_" + id.region;
  char out[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  uloc_addLikelySubtags(icu_id.c_str(), out, sizeof out, &status);
  // An unchanged result makes added_subtag() report false, so negotiate() simply skips the step
  // that needs likely subtags.
  if (U_FAILURE(status)) return id;
  LangId max = id;
  char part[ULOC_FULLNAME_CAPACITY] = {};
  status = U_ZERO_ERROR;
  uloc_getScript(out, part, sizeof part, &status);
  // Only absent subtags are filled; what the user asked for is never replaced. "en" gains Latn and
  // US, while "en-GB" gains Latn and keeps GB.
  if (U_SUCCESS(status) && max.script.empty()) max.script = part;
  status = U_ZERO_ERROR;
  uloc_getCountry(out, part, sizeof part, &status);
  if (U_SUCCESS(status) && max.region.empty()) max.region = part;
  return max;
}

bool added_subtag(const LangId& before, const LangId& after) {
  return before.script != after.script || before.region != after.region;
}

bool same_or_absent(const std::string& a, const std::string& r) {
  return a.empty() || a == r;
}

// Every subtag the available identifier has equals the requested one's.
bool matches_as_range(const LangId& a, const LangId& r) {
  // The test is one-sided: an available "en" serves a request for "en-GB", but an available
  // "en-US" does not.
  if (a.language != r.language) return false;
  if (!same_or_absent(a.script, r.script) || !same_or_absent(a.region, r.region)) return false;
  return a.variants.empty() || a.variants == r.variants;
}

// A subtag missing on either side matches anything.
bool matches_both_ranges(const LangId& a, const LangId& r) {
  // Unlike matches_as_range(), this also lets a more specific available locale serve a vaguer
  // request: "pt-BR" matches a plain "pt".
  auto ok = [](const std::string& x, const std::string& y) {
    return x.empty() || y.empty() || x == y;
  };
  if (!ok(a.language, r.language) || !ok(a.script, r.script) || !ok(a.region, r.region))
    return false;
  return a.variants.empty() || r.variants.empty() || a.variants == r.variants;
}

bool equal_ids(const LangId& a, const LangId& b) {
  return a.language == b.language && a.script == b.script && a.region == b.region &&
         a.variants == b.variants;
}

// The name keeps the catalogue's own spelling, which also forms the file name and the table key;
// the id holds the normalised subtags used for comparing.
struct Available {
  std::string_view name;
  LangId id;
};

const std::vector<Available>& available_locales() {
  static const std::vector<Available> list = [] {
    std::vector<Available> out;
    for (auto name : kCatalogueLocales) {
      // A name that does not parse is left out and can then never be negotiated.
      if (auto id = parse_lang_id(name)) out.push_back({name, std::move(*id)});
    }
    return out;
  }();
  return list;
}

// The first hit wins, so when several locales satisfy a loose test, the order of kCatalogueLocales
// decides.
template <class Pred>
std::optional<std::string_view> first_available(Pred pred) {
  for (const auto& a : available_locales()) {
    if (pred(a.id)) return a.name;
  }
  return std::nullopt;
}

// Tries ever looser tests and stops at the first hit. Suppose "en-GB" is asked for and the only
// English locale is "en-US": the exact and range tests fail on the region, and so do those with
// the likely script added. Without its region the request becomes en-Latn, whose likely region is
// US, and now "en-US" matches.
std::optional<std::string_view> negotiate(const LangId& requested) {
  if (auto f = first_available([&](const LangId& a) { return equal_ids(a, requested); })) return f;
  if (auto f = first_available([&](const LangId& a) { return matches_as_range(a, requested); })) {
    return f;
  }
  LangId r = requested;
  const LangId max = maximize(requested);
  if (added_subtag(requested, max)) {
    if (auto f = first_available([&](const LangId& a) { return matches_as_range(a, max); }))
      return f;
    r = max;
  }
  // From here on variants no longer count, so a request with an unusual variant can still reach
  // its language.
  r.variants.clear();
  if (auto f = first_available([&](const LangId& a) { return matches_both_ranges(a, r); }))
    return f;
  LangId no_region = r;
  no_region.region.clear();
  const LangId max_no_region = maximize(no_region);
  if (added_subtag(no_region, max_no_region)) {
    if (auto f =
            first_available([&](const LangId& a) { return matches_as_range(a, max_no_region); })) {
      return f;
    }
  }
  // The last resort accepts a locale of the same language from another region, though a script
  // named on both sides must still agree. Without a hit the caller uses the default locale.
  return first_available([&](const LangId& a) { return matches_both_ranges(a, no_region); });
}

// Candidates are gathered by priority, with the colon-separated entries of LANGUAGE ahead of the
// other variables, but only the first one is used. For "fr:de" that is fr, even if the catalogue
// has only de.
std::optional<std::string> system_locale(const EnvLookup& env) {
  std::vector<std::string> candidates;
  if (auto language = env("LANGUAGE"); language && !language->empty()) {
    std::stringstream in(*language);
    std::string entry;
    while (std::getline(in, entry, ':')) {
      if (!entry.empty()) candidates.push_back(entry);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env(name); v && !v->empty()) candidates.push_back(*v);
  }
  if (candidates.empty()) return std::nullopt;
  std::string first = candidates.front();
  // Cuts off encoding and modifier, so "de_DE.UTF-8" ends up as "de-DE" after the replacement
  // below. Without a dot or at sign the whole string is kept.
  first = first.substr(0, first.find_first_of(".@"));
  std::replace(first.begin(), first.end(), '_', '-');
  return first;
}

}  // namespace

std::string_view notification_kind_name(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::Start:
      return "Start";
    case NotificationKind::Complete:
      return "Complete";
    case NotificationKind::P2pDownloadComplete:
      return "P2pDownloadComplete";
    case NotificationKind::Error:
      return "Error";
  }
  return "Start";
}

// Fails only if no locale at all could be loaded, and then returns the first problem met. If some
// load, the call succeeds and the problems list is the only trace of the skipped ones.
std::expected<NotificationCatalogue, std::string> load_notification_catalogue(
    const std::filesystem::path& dir, std::vector<std::string>* problems) {
  NotificationCatalogue catalogue;
  std::optional<std::string> first_problem;
  // A file that cannot be used costs only its own locale: lookups in it fall
  // back to the parent and default locales as for a missing text.
  auto skip = [&](std::string problem) {
    if (!first_problem) first_problem = problem;
    if (problems != nullptr) problems->push_back(std::move(problem));
  };
  for (auto locale : kCatalogueLocales) {
    const auto path = dir / (std::string(locale) + ".json");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      skip(fmt::format("cannot read {}", path.string()));
      continue;
    }
    // With exceptions turned off, broken JSON yields a discarded value, which is not an object
    // either, so one test covers both syntax errors and a wrong top-level type.
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) {
      skip(fmt::format("{} is not a JSON object", path.string()));
      continue;
    }
    std::map<std::string, std::string> table;
    std::optional<std::string> bad_key;
    for (const auto& [key, value] : doc.items()) {
      if (!value.is_string()) {
        bad_key = key;
        break;
      }
      table.emplace(key, value.get<std::string>());
    }
    // One value that is not a string rejects the whole file; the table filled so far is dropped,
    // not used in part.
    if (bad_key) {
      skip(fmt::format("{}: the text of {} is not a string", path.string(), *bad_key));
      continue;
    }
    catalogue.emplace(std::string(locale), std::move(table));
  }
  if (catalogue.empty() && first_problem) return std::unexpected(std::move(*first_problem));
  return catalogue;
}

// The first caller pays for reading the files, and concurrent callers wait for it. A failed load
// is kept as an empty catalogue and not tried again while the program runs; lookups then return
// their keys.
const NotificationCatalogue& notification_catalogue() {
  static const NotificationCatalogue catalogue = [] {
    const auto dir = resource_dir() / kCatalogueResourceDir;
    std::vector<std::string> problems;
    auto loaded = load_notification_catalogue(dir, &problems);
    for (const auto& problem : problems) {
      log::warn(kTextsLogTarget,
                fmt::format("notification:catalogue-locale-unavailable error={}", problem));
    }
    if (!loaded) {
      log::error(kTextsLogTarget,
                 fmt::format("notification:catalogue-unavailable error={}", loaded.error()));
      return NotificationCatalogue{};
    }
    return std::move(*loaded);
  }();
  return catalogue;
}

// Replaces each %{name} that args knows and leaves unknown ones as written. Inserted values are
// not scanned again, so a task name that itself contains "%{count}" appears literally.
std::string fill_placeholders(std::string_view text, const TextArgs& args) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find("%{", pos);
    if (open == std::string_view::npos) break;
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const auto name = text.substr(open + 2, close - open - 2);
    auto it =
        std::find_if(args.begin(), args.end(), [&](const auto& a) { return a.first == name; });
    if (it != args.end()) {
      out += it->second;
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  // Copies the rest, including an opening "%{" without a closing brace. After a placeholder at the
  // very end, pos equals the size and this adds nothing.
  out.append(text.substr(pos));
  return out;
}

std::string catalogue_text(const NotificationCatalogue& catalogue, std::string_view locale,
                           std::string_view key, const TextArgs& args) {
  auto lookup = [&](std::string_view loc) -> const std::string* {
    auto table = catalogue.find(loc);
    if (table == catalogue.end()) return nullptr;
    auto text = table->second.find(std::string(key));
    return text == table->second.end() ? nullptr : &text->second;
  };
  const std::string* found = lookup(locale);
  std::string loc(locale);
  // Walks up by cutting the last subtag: "zh-Hant-TW", then "zh-Hant", then "zh". A bare "-x" left
  // by the cut introduces nothing, so it goes too: "en-x-foo" leads straight to "en".
  while (found == nullptr && loc.find('-') != std::string::npos) {
    loc.erase(loc.rfind('-'));
    if (loc.ends_with("-x")) loc.erase(loc.size() - 2);
    found = lookup(loc);
  }
  if (found == nullptr) found = lookup(kDefaultLocale);
  // A key found nowhere is shown itself, so a gap in the catalogue is visible and the text is not
  // empty.
  return fill_placeholders(found != nullptr ? std::string_view(*found) : key, args);
}

std::string notification_text(std::string_view locale, std::string_view key, const TextArgs& args) {
  return catalogue_text(notification_catalogue(), locale, key, args);
}

// The result is a name from the catalogue list or the default locale, whatever the setting or
// environment holds.
std::string notification_locale(std::string_view setting, const EnvLookup& env) {
  std::string requested;
  if (is_blank(setting) || setting == "auto") {
    auto system = system_locale(env);
    if (!system) return std::string(kDefaultLocale);
    requested = std::move(*system);
  } else {
    requested = std::string(setting);
  }
  requested = trim_whitespace(requested);
  std::replace(requested.begin(), requested.end(), '_', '-');
  auto id = parse_lang_id(requested);
  // The system value "C" ends here, for instance, because a language needs at least two letters.
  if (!id) return std::string(kDefaultLocale);
  auto found = negotiate(*id);
  return std::string(found.value_or(kDefaultLocale));
}

std::optional<NotificationText> start_notification_text(const std::vector<std::string>& names,
                                                        const config::RuntimeConfig& config,
                                                        const EnvLookup& env) {
  if (!config.task_notification || !config.notify_on_start) return std::nullopt;
  // Blank names are passed over when choosing the one to show; if all are blank, there is no
  // notification.
  auto first = std::find_if(names.begin(), names.end(), [](const auto& n) { return !is_blank(n); });
  if (first == names.end()) return std::nullopt;
  const std::string task_name = trim_whitespace(*first);
  const std::string locale = notification_locale(config.locale, env);
  NotificationText text;
  // The batch text names one download and counts the others: three names give a count of 2. Blank
  // names are included in that count.
  if (names.size() > 1) {
    text.body =
        notification_text(locale, "notification.download-batch-start-body",
                          {{"task_name", task_name}, {"count", std::to_string(names.size() - 1)}});
  } else {
    text.body =
        notification_text(locale, "notification.download-start-body", {{"task_name", task_name}});
  }
  text.title = notification_text(locale, "notification.download-start-title");
  text.locale = locale;
  text.kind = NotificationKind::Start;
  return text;
}

std::pair<std::string, std::string> ed2k_complete_notification_text(std::string_view locale,
                                                                    std::string_view task_name) {
  return {notification_text(locale, "notification.ed2k-complete-title"),
          notification_text(locale, "notification.ed2k-complete-body",
                            {{"task_name", std::string(task_name)}})};
}

std::optional<NotificationText> lifecycle_notification_text(std::string_view event,
                                                            const monitor::TaskMonitorView& view,
                                                            const config::RuntimeConfig& config,
                                                            const EnvLookup& env) {
  const bool is_error = event == monitor::kTagError;
  const bool is_complete = event == monitor::kTagComplete;
  const bool is_p2p = event == monitor::kTagP2pDownloadComplete;
  if (!is_error && !is_complete && !is_p2p) return std::nullopt;
  if (!config.task_notification) return std::nullopt;
  // Errors are exempt from the completion switch, so they still appear when it is off; the general
  // switch above silences them as well.
  if (!is_error && !config.notify_on_complete) return std::nullopt;

  NotificationText text;
  text.locale = notification_locale(config.locale, env);
  const auto& locale = text.locale;
  if (is_error) {
    // A missing or blank message is replaced by the catalogue's text for an unknown error, so the
    // body always states a reason.
    std::string reason = view.error_message && !is_blank(*view.error_message)
                             ? *view.error_message
                             : notification_text(locale, "notification.error-unknown");
    text.title = notification_text(locale, "notification.download-failed-title");
    text.body = notification_text(locale, "notification.download-failed-body",
                                  {{"task_name", view.name}, {"reason", std::move(reason)}});
    text.kind = NotificationKind::Error;
  } else if (is_complete) {
    text.title = notification_text(locale, "notification.download-complete-title");
    text.body = notification_text(locale, "notification.download-complete-body",
                                  {{"task_name", view.name}});
    text.kind = NotificationKind::Complete;
  } else {
    // An ed2k share differs only in its wording; both branches report the same kind.
    if (view.sharing_kind == "ed2k") {
      std::tie(text.title, text.body) = ed2k_complete_notification_text(locale, view.name);
    } else {
      text.title = notification_text(locale, "notification.bt-complete-title");
      text.body =
          notification_text(locale, "notification.bt-complete-body", {{"task_name", view.name}});
    }
    text.kind = NotificationKind::P2pDownloadComplete;
  }
  return text;
}

}  // namespace kestrune::notifications
