#pragma once
// The texts of desktop notifications: the 27-locale catalogue shipped in
// data/notifications/<locale>.json, the choice of a catalogue locale from the
// `locale` preference or the desktop's locale variables, lookup with fallbacks,
// placeholder substitution and the builders of the start and lifecycle texts.
//
//   auto text = notifications::lifecycle_notification_text("task-monitor:complete", view, config);
//   if (text) deliver(text->title, text->body);   // nothing: switched off
//
// Nothing here fails: an unknown locale gives "en-US", a missing key gives the
// key itself, an unknown placeholder stays in the text.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/paths.h"
#include "services/config/runtime_config.h"
#include "services/tasks/view.h"

namespace kestrune::notifications {

inline constexpr std::string_view kDefaultLocale = "en-US";

// `text` without the ASCII white space at either end.
[[nodiscard]] std::string trim_whitespace(std::string_view text);

// Catalogue order (alphabetical).
inline constexpr std::array<std::string_view, 27> kCatalogueLocales = {
    "ar", "bg", "ca", "de", "el",    "en-US", "es", "fa", "fr", "hi", "hu", "id",    "it",   "ja",
    "ko", "nb", "nl", "pl", "pt-BR", "ro",    "ru", "th", "tr", "uk", "vi", "zh-CN", "zh-TW"};

inline constexpr std::array<std::string_view, 14> kCatalogueKeys = {
    "notification.download-start-title",
    "notification.download-start-body",
    "notification.download-batch-start-body",
    "notification.download-complete-title",
    "notification.download-complete-body",
    "notification.download-failed-title",
    "notification.download-failed-body",
    "notification.bt-complete-title",
    "notification.bt-complete-body",
    "notification.ed2k-complete-title",
    "notification.ed2k-complete-body",
    "notification.selection-title",
    "notification.selection-body",
    "notification.error-unknown"};

// Directory of the catalogue files below the resource directory.
inline constexpr std::string_view kCatalogueResourceDir = "notifications";

enum class NotificationKind { Start, Complete, P2pDownloadComplete, Error };
[[nodiscard]] std::string_view notification_kind_name(NotificationKind kind);

struct NotificationText {
  std::string title;
  std::string body;
  std::string locale;
  NotificationKind kind = NotificationKind::Start;
};

// locale -> key -> text
using NotificationCatalogue =
    std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Reads <dir>/<locale>.json for every catalogue locale (each a flat object of
// texts). A file that is missing or not such an object leaves out its locale
// alone and is named in `problems`; the error (the first problem) only when
// no locale could be read.
[[nodiscard]] std::expected<NotificationCatalogue, std::string> load_notification_catalogue(
    const std::filesystem::path& dir, std::vector<std::string>* problems = nullptr);

// The process-wide catalogue, loaded once on first use from the resource
// directory (KESTRUNE_RESOURCE_DIR, else data/ beside the executable). When it
// cannot be read, an error is logged once and every lookup falls back to the key.
[[nodiscard]] const NotificationCatalogue& notification_catalogue();

using TextArgs = std::vector<std::pair<std::string, std::string>>;

// The text of `key` in `locale` (falling back through the locale's parents and
// "en-US" to the key itself) with its %{name} placeholders filled in one pass.
[[nodiscard]] std::string notification_text(std::string_view locale, std::string_view key,
                                            const TextArgs& args = {});
// The same lookup in an explicit catalogue.
[[nodiscard]] std::string catalogue_text(const NotificationCatalogue& catalogue,
                                         std::string_view locale, std::string_view key,
                                         const TextArgs& args = {});

// Replaces each %{name} whose name is given; inserted texts are not rescanned.
[[nodiscard]] std::string fill_placeholders(std::string_view text, const TextArgs& args);

// The catalogue locale for a `locale` setting; "auto" (or a blank setting)
// reads LANGUAGE, LC_ALL, LC_MESSAGES and LANG through `env`.
[[nodiscard]] std::string notification_locale(std::string_view setting,
                                              const EnvLookup& env = process_env());

// nothing when start notifications are switched off or every name is blank.
[[nodiscard]] std::optional<NotificationText> start_notification_text(
    const std::vector<std::string>& names, const config::RuntimeConfig& config,
    const EnvLookup& env = process_env());

// nothing for an event name other than the three lifecycle tags or a closed switch.
[[nodiscard]] std::optional<NotificationText> lifecycle_notification_text(
    std::string_view event, const monitor::TaskMonitorView& view,
    const config::RuntimeConfig& config, const EnvLookup& env = process_env());

// Title and body of an ED2K task that has finished and shares.
[[nodiscard]] std::pair<std::string, std::string> ed2k_complete_notification_text(
    std::string_view locale, std::string_view task_name);

}  // namespace kestrune::notifications
