#include "commands/ed2k.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "commands/dispatcher.h"
#include "services/config/files.h"
#include "shell/shell.h"

namespace kestrune::commands {

namespace fs = std::filesystem;

namespace {

AppError io_error(const std::error_code& ec) { return AppError::io(config::os_error_text(ec)); }

std::optional<std::uint64_t> metadata_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

nlohmann::json optional_number(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json(const Ed2kBootstrapStatus& status) {
  return nlohmann::json{{"serverMetSize", optional_number(status.server_met_size)},
                        {"nodesDatSize", optional_number(status.nodes_dat_size)},
                        {"serverMetModified", optional_number(status.server_met_modified)},
                        {"nodesDatModified", optional_number(status.nodes_dat_modified)}};
}

Result<Ed2kBootstrapPaths> ed2k_bootstrap_paths(App& app) {
  auto dir = app.shell().app_data_dir();
  if (!dir) return fail(AppError::io("Failed to get app data dir: " + dir.error().text()));
  return Ed2kBootstrapPaths{*dir / "ed2k" / "server.met", *dir / "ed2k" / "nodes.dat"};
}

Result<std::pair<std::string, std::string>> ensure_ed2k_bootstrap_files(App& app) {
  auto paths = ed2k_bootstrap_paths(app);
  if (!paths) return fail(paths.error());
  const fs::path dir = paths->server_met.parent_path();
  if (dir.empty()) return fail(AppError::io("Invalid ED2K bootstrap cache path"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error(ec));
  auto shipped_server = app.shell().resource_path("ed2k-bootstrap/server.met");
  if (!shipped_server) {
    return fail(AppError::io("Failed to resolve bundled server.met: " + shipped_server.error().text()));
  }
  auto shipped_nodes = app.shell().resource_path("ed2k-bootstrap/nodes.dat");
  if (!shipped_nodes) {
    return fail(AppError::io("Failed to resolve bundled nodes.dat: " + shipped_nodes.error().text()));
  }
  if (auto copied = copy_shipped_ed2k_file(*shipped_server, paths->server_met); !copied) {
    return fail(copied.error());
  }
  if (auto copied = copy_shipped_ed2k_file(*shipped_nodes, paths->nodes_dat); !copied) {
    return fail(copied.error());
  }
  return std::pair{config::path_to_string_lossy(paths->server_met),
                   config::path_to_string_lossy(paths->nodes_dat)};
}

Result<void> copy_shipped_ed2k_file(const fs::path& shipped, const fs::path& working) {
  std::error_code ec;
  // A working copy is never overwritten by the shipped one, however old it is.
  if (fs::is_regular_file(working, ec)) return {};
  if (!fs::is_regular_file(shipped, ec)) {
    return fail(AppError::io("Bundled ED2K bootstrap file missing: " +
                             config::path_to_string_lossy(shipped)));
  }
  fs::copy_file(shipped, working, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(io_error(ec));
  return {};
}

Result<void> apply_ed2k_bootstrap_options(App& app, nlohmann::json& options) {
  if (auto ensured = ensure_ed2k_bootstrap_files(app); !ensured) return fail(ensured.error());
  auto paths = ed2k_bootstrap_paths(app);
  if (!paths) return fail(paths.error());
  if (!options.is_object()) options = nlohmann::json::object();
  // A value the caller put there itself wins over the working copies.
  if (!options.contains("ed2k-server-list")) {
    options["ed2k-server-list"] = config::path_to_string_lossy(paths->server_met);
  }
  if (!options.contains("ed2k-node-list")) {
    options["ed2k-node-list"] = config::path_to_string_lossy(paths->nodes_dat);
  }
  return {};
}

Result<void> remove_ed2k_bootstrap_files(App& app) {
  auto paths = ed2k_bootstrap_paths(app);
  if (!paths) return fail(paths.error());
  const fs::path dir = paths->server_met.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) return {};
  // remove_all takes a symbolic link away as a link, never what it points to.
  fs::remove_all(dir, ec);
  if (ec) return fail(io_error(ec));
  return {};
}

Result<net::Url> validate_ed2k_bootstrap_url(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) {
    return fail(AppError::io("Invalid ED2K bootstrap URL: " + net::url_error_text(url.error())));
  }
  if (url->scheme() != "http" && url->scheme() != "https") {
    return fail(AppError::io("ED2K bootstrap URL must use HTTP or HTTPS"));
  }
  return std::move(*url);
}

Result<void> replace_ed2k_bootstrap_file(const fs::path& working, std::string_view bytes) {
  fs::path temp = working;
  temp.replace_extension("tmp");
  auto written = config::write_file_bytes(temp, bytes, 0644, /*sync=*/true);
  if (!written) return fail(AppError::io(written.error()));
  // A plain rename replaces the working copy in one step.
  std::error_code ec;
  fs::rename(temp, working, ec);
  if (ec) return fail(io_error(ec));
  return {};
}

Ed2kBootstrapStatus read_ed2k_bootstrap_status(const fs::path& server_met, const fs::path& nodes_dat) {
  return Ed2kBootstrapStatus{metadata_size(server_met), metadata_size(nodes_dat),
                             config::file_modified_millis(server_met),
                             config::file_modified_millis(nodes_dat)};
}

void register_ed2k_commands(CommandTable& table) { (void)table; }

}  // namespace kestrune::commands
