#pragma once
// Engine options of a download handed over by the browser, and the checks the
// submission service makes on every download's options:
//
//   auto prefs = downloads::load_browser_download_preferences(app);  // defaults on a fresh install
//   auto options = downloads::build_input_engine_options(*prefs, request);
//   // {"dir": ..., "filename-hint": ..., "filename-hint-source": ..., "header": "a: 1\nb: 2"}
//
//   downloads::sanitize_download_filename("con.txt");   // InvalidInput
//   bool pause = downloads::build_bt_add_options(*prefs, options);  // magnet links
//
// Every value produced is a JSON string. Header lines never carry CR or LF,
// and hop-by-hop or framing headers of the browser are not passed on.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "services/download_options/add_request.h"
#include "services/download_options/preferences.h"

namespace kestrune {
class App;
}
namespace kestrune::config {
class ConfigStore;
}

namespace kestrune::downloads {

inline constexpr std::string_view kFilenameRefused =
    "Enter a filename without a path or reserved characters";
inline constexpr std::string_view kRememberedLocationNotDirectory =
    "The remembered save location is not a directory";
inline constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";
inline constexpr std::string_view kHeaderNotText = "failed to convert header to a str";

// The download preferences for a download: as load_download_preferences, but
// a config.json without "preferences" (a fresh install) gives the defaults.
// An unreadable store or a malformed value is still an error.
[[nodiscard]] Result<Preferences> load_browser_download_preferences(App& app);
// The same, from the config.json store.
[[nodiscard]] Result<Preferences> load_browser_download_preferences(
    const config::ConfigStore& config_store);

// Accepts the empty name; refuses device names (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9 before the first dot, any case), "." and "..", a trailing space or
// dot, control characters (C0, DEL, C1) and \ / : < > " | ? *. Changes nothing.
[[nodiscard]] Result<void> sanitize_download_filename(std::string_view name);

// The file name a browser suggested, made a safe name for a Linux folder
// instead of refused: path separators, control characters and the characters
// the check above refuses become "_", a device name gets a "_" in front,
// leading and trailing spaces and trailing dots go, and the name is cut to 255
// bytes keeping its extension. InvalidInput kFilenameRefused when nothing that
// is a name is left (".." for instance). The result always passes
// sanitize_download_filename.
[[nodiscard]] Result<std::string> make_safe_download_filename(std::string_view name);

// The remembered save location must still be a directory (symbolic links
// followed): Io with the system's text when it cannot be inspected,
// InvalidInput kRememberedLocationNotDirectory when it is something else.
[[nodiscard]] Result<void> check_remembered_save_location(const std::string& location);

// When remembering is on and the options' "dir" is the remembered location,
// checks that location again. Reads the preferences itself.
[[nodiscard]] Result<void> validate_remembered_save_location(App& app,
                                                             const nlohmann::json& options);
// The same, with the preferences read.
[[nodiscard]] Result<void> validate_remembered_save_location(const Preferences& preferences,
                                                             const nlohmann::json& options);

// finalUrl (when present), url, referer (when present); nothing dropped.
[[nodiscard]] std::vector<std::string> input_url_list(const AddRequest& request);

// "*" matches any run of characters, everything else itself; ASCII letters in
// either case; anchored at both ends.
[[nodiscard]] bool host_pattern_matches(std::string_view pattern, std::string_view host);

// The user agent of a browser download: the first enabled rule whose host
// pattern matches a host of the URL list and whose profile exists decides;
// otherwise the browser's own, else the preference's (possibly empty).
[[nodiscard]] std::string choose_user_agent(const Preferences& preferences,
                                            const AddRequest& request,
                                            const std::vector<std::string>& urls);

// Hop-by-hop and framing headers (RFC 9110 section 7.6.1, RFC 9112 section 6)
// and Proxy-*: the engine makes its own connection, so the browser's values of
// these would only confuse it. Compared without regard to ASCII case.
[[nodiscard]] bool is_forbidden_forwarded_header(std::string_view name);

// The "header" option text: the browser's request headers (forbidden ones
// dropped), then cookie, referer and user agent, one "name: value" line each,
// names lower-cased, a repeated name keeping its first place; "" when none.
[[nodiscard]] Result<std::string> build_request_header_lines(const AddRequest& request,
                                                             std::string_view user_agent);

// The engine options of one browser download: dir (default, remembered save
// location or file category), filename-hint and filename-hint-source (the
// name made safe by make_safe_download_filename), header.
[[nodiscard]] Result<nlohmann::json> build_input_engine_options(const Preferences& preferences,
                                                                const AddRequest& request);

// Magnet links: whether the download stops after its metadata for the user's
// choice of files; sets "pause-metadata" to that answer and "check-integrity"
// and "force-save" to "true". `options` must be an object.
bool build_bt_add_options(const Preferences& preferences, nlohmann::json& options);

}  // namespace kestrune::downloads
