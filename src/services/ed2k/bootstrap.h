#pragma once
// ED2K bootstrap files: the server list (server.met) and the Kad node list
// (nodes.dat). The program ships one copy of each; working copies live in
// <app data dir>/ed2k, are handed to the engine with every ED2K request and
// start, and are replaced by downloads the user asks for.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app/awaitable.h"
#include "app/error.h"
#include "net/http_client.h"
#include "net/url.h"

namespace kestrune {
class App;
class Shell;
}  // namespace kestrune

namespace kestrune::ed2k {

// Per file, 1 byte to 16 MiB inclusive.
inline constexpr std::uint64_t kMaxEd2kBootstrapBytes = 16 * 1024 * 1024;

struct Ed2kBootstrapPaths {
  std::filesystem::path server_met;  // <app data dir>/ed2k/server.met
  std::filesystem::path nodes_dat;   // <app data dir>/ed2k/nodes.dat
};

struct Ed2kBootstrapStatus {
  std::optional<std::uint64_t> server_met_size;
  std::optional<std::uint64_t> nodes_dat_size;
  std::optional<std::uint64_t> server_met_modified;  // Unix milliseconds
  std::optional<std::uint64_t> nodes_dat_modified;
};

// {"serverMetSize", "nodesDatSize", "serverMetModified", "nodesDatModified"}; null when unknown.
[[nodiscard]] nlohmann::json to_json(const Ed2kBootstrapStatus& status);

// The working paths; touches no file.
[[nodiscard]] Result<Ed2kBootstrapPaths> ed2k_bootstrap_paths(App& app);
[[nodiscard]] Result<Ed2kBootstrapPaths> ed2k_bootstrap_paths(Shell& shell);

// Installs missing working copies from the shipped ones; returns both working
// paths as text (server.met first). Called before every engine start.
[[nodiscard]] Result<std::pair<std::string, std::string>> ensure_ed2k_bootstrap_files(App& app);
[[nodiscard]] Result<std::pair<std::string, std::string>> ensure_ed2k_bootstrap_files(Shell& shell);

// Copies the shipped file to the working path unless a regular file is there already.
[[nodiscard]] Result<void> copy_shipped_ed2k_file(const std::filesystem::path& shipped,
                                                  const std::filesystem::path& working);

// Adds ed2k-server-list and ed2k-node-list to the engine options of a request
// unless the caller set them; options that are not an object become {}.
[[nodiscard]] Result<void> apply_ed2k_bootstrap_options(App& app, nlohmann::json& options);
[[nodiscard]] Result<void> apply_ed2k_bootstrap_options(Shell& shell, nlohmann::json& options);

// Removes the ed2k directory with everything in it (factory reset).
[[nodiscard]] Result<void> remove_ed2k_bootstrap_files(App& app);

// An absolute http or https URL.
[[nodiscard]] Result<net::Url> validate_ed2k_bootstrap_url(std::string_view text);

// An HTTP client with a 30 s whole-request limit, at most 5 redirects and the
// given proxy (absent, blank or unusable: none).
[[nodiscard]] Result<net::HttpClient> build_ed2k_bootstrap_client(
    std::optional<std::string_view> proxy);

// Downloads one bootstrap file: a 2xx answer of 1 byte to 16 MiB. The content
// itself is not checked; only the engine reads it.
[[nodiscard]] awaitable<Result<std::string>> fetch_ed2k_bootstrap_file(
    Runtime& runtime, const net::HttpClient& client, std::string url);

// Writes `bytes` to the working copy's ".tmp" sibling, then renames it over the working copy.
[[nodiscard]] Result<void> replace_ed2k_bootstrap_file(const std::filesystem::path& working,
                                                       std::string_view bytes);

// Sizes and modification times of the two working copies; never fails.
[[nodiscard]] Ed2kBootstrapStatus read_ed2k_bootstrap_status(
    const std::filesystem::path& server_met, const std::filesystem::path& nodes_dat);

// What the two commands do. A sync replaces no working copy unless both
// downloads succeeded; concurrent syncs take turns.
[[nodiscard]] awaitable<Result<Ed2kBootstrapStatus>> sync_ed2k_bootstrap_files(
    App& app, std::string server_met_url, std::string nodes_dat_url,
    std::optional<std::string> proxy);
[[nodiscard]] Result<Ed2kBootstrapStatus> get_ed2k_bootstrap_status(App& app);

}  // namespace kestrune::ed2k
