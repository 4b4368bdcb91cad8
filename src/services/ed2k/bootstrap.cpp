/*
 * Keeps working copies of server.met and nodes.dat in the ed2k folder of the app data dir and
 * hands their paths to the engine options. The install path copies a shipped file only where no
 * regular working file exists, and it runs before options are filled in and before a status query
 * is answered. The sync path downloads both files into memory one after the other, checks HTTP
 * status and size, and only then renames each over its working copy. Syncs share one mutex, held
 * from the first download past the last rename. Errors travel as Result values, and the first one
 * ends the operation.
 */
#include "services/ed2k/bootstrap.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/sync.h"
#include "net/proxy_settings.h"
#include "services/config/files.h"
#include "shell/shell.h"

namespace kestrune::ed2k {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Limits each request, not a whole sync. A sync makes two requests in a row under sync_mutex, so
// another sync may wait about 60 s for its turn.
constexpr auto kFetchTimeout = 30s;
constexpr unsigned kMaxRedirects = 5;

AppError io_error(const std::error_code& ec) {
  return AppError::io(config::os_error_text(ec));
}

// stat follows symbolic links. A failure gives nothing rather than 0, so a missing file stays
// distinct from an empty one.
std::optional<std::uint64_t> metadata_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

AppError size_error(std::uint64_t size) {
  return AppError::io(fmt::format("Invalid ED2K bootstrap file size: {}", size));
}

// Both ends matter: 0 is refused, 16777216 (16 MiB) passes and 16777217 is refused.
bool size_ok(std::uint64_t size) {
  return size > 0 && size <= kMaxEd2kBootstrapBytes;
}

// Two syncs would write the same temporary files; they take turns instead.
AsyncMutex& sync_mutex() {
  // A function-local static is built once, on first use, so all callers get the same mutex for the
  // life of the process.
  static AsyncMutex mutex;
  return mutex;
}

// The null is a real JSON value, so the key stays in the object: an unknown size becomes null
// while a size of 0 stays the number 0.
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
  return ed2k_bootstrap_paths(app.shell());
}

// Only joins names: an app data dir of /data/app gives /data/app/ed2k/server.met and
// /data/app/ed2k/nodes.dat. Callers take the parent of server_met as the folder of both files, so
// the two must stay side by side.
Result<Ed2kBootstrapPaths> ed2k_bootstrap_paths(Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return fail(AppError::io("Failed to get app data dir: " + dir.error().text()));
  return Ed2kBootstrapPaths{*dir / "ed2k" / "server.met", *dir / "ed2k" / "nodes.dat"};
}

Result<std::pair<std::string, std::string>> ensure_ed2k_bootstrap_files(App& app) {
  return ensure_ed2k_bootstrap_files(app.shell());
}

Result<std::pair<std::string, std::string>> ensure_ed2k_bootstrap_files(Shell& shell) {
  auto paths = ed2k_bootstrap_paths(shell);
  if (!paths) return fail(paths.error());
  const fs::path dir = paths->server_met.parent_path();
  if (dir.empty()) return fail(AppError::io("Invalid ED2K bootstrap cache path"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error(ec));
  // Both shipped paths are resolved before anything is copied, so a failed lookup of nodes.dat
  // does not leave server.met installed alone. The lookups run even when both working copies
  // exist, and a failure then still fails the call.
  auto shipped_server = shell.resource_path("ed2k-bootstrap/server.met");
  if (!shipped_server) {
    return fail(
        AppError::io("Failed to resolve bundled server.met: " + shipped_server.error().text()));
  }
  auto shipped_nodes = shell.resource_path("ed2k-bootstrap/nodes.dat");
  if (!shipped_nodes) {
    return fail(
        AppError::io("Failed to resolve bundled nodes.dat: " + shipped_nodes.error().text()));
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
  // The check above found no regular file at the working path, but one may have appeared since;
  // with overwrite_existing that is no error. The call also resets ec, which the checks above may
  // have set.
  fs::copy_file(shipped, working, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(io_error(ec));
  return {};
}

Result<void> apply_ed2k_bootstrap_options(App& app, nlohmann::json& options) {
  return apply_ed2k_bootstrap_options(app.shell(), options);
}

Result<void> apply_ed2k_bootstrap_options(Shell& shell, nlohmann::json& options) {
  // Runs before options is touched, so a failure leaves the caller's JSON as it was.
  if (auto ensured = ensure_ed2k_bootstrap_files(shell); !ensured) return fail(ensured.error());
  auto paths = ed2k_bootstrap_paths(shell);
  if (!paths) return fail(paths.error());
  if (!options.is_object()) options = nlohmann::json::object();
  // A value the caller put there itself wins over the working copies.
  if (!options.contains("ed2k-server-list")) {
    options["ed2k-server-list"] = config::path_to_string_lossy(paths->server_met);
  }
  // Each key is decided on its own: a caller that set just ed2k-server-list still gets the working
  // nodes.dat. contains looks at the key alone, so a null or empty value counts as set too.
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
  // symlink_status looks at the entry itself, so a dangling link counts as present and is removed
  // as well. A folder that is already gone is a success, which lets the removal be repeated.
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

Result<net::HttpClient> build_ed2k_bootstrap_client(std::optional<std::string_view> proxy) {
  net::HttpClientBuilder builder;
  builder.timeout = kFetchTimeout;
  builder.max_redirects = kMaxRedirects;
  builder = net::build_proxied_http_client(std::move(builder), proxy, "ed2k-bootstrap");
  auto client = builder.build();
  if (!client) {
    return fail(AppError::io("Failed to build ED2K bootstrap client: " + client.error().text()));
  }
  return std::move(*client);
}

awaitable<Result<std::string>> fetch_ed2k_bootstrap_file(Runtime& runtime,
                                                         const net::HttpClient& client,
                                                         std::string url) {
  // Only the verdict is used here; the request below carries the caller's text, not the parsed
  // form.
  auto valid = validate_ed2k_bootstrap_url(url);
  if (!valid) co_return fail(valid.error());

  net::HttpReceive receive;
  receive.body = net::BodyMode::OnSuccess;
  receive.max_body_bytes = kMaxEd2kBootstrapBytes;
  // A declared empty body is refused without reading anything.
  receive.on_head = [](const net::HttpResponseHead& head) {
    return head.content_length == std::uint64_t{0} ? net::HeadDecision::Stop
                                                   : net::HeadDecision::Continue;
  };
  net::HttpRequest request;
  request.url = std::move(url);
  auto response = co_await client.send_async(runtime, std::move(request), std::move(receive));
  if (!response) {
    const auto& e = response.error();
    // The message names the declared length when the server sent one, otherwise the bytes counted
    // so far: a declared 20 MiB is reported as 20971520.
    if (e.kind == net::HttpErrorKind::BodyTooLarge) {
      co_return fail(size_error(e.declared_length.value_or(e.body_bytes)));
    }
    if (e.head_received)
      co_return fail(AppError::io("Failed to read ED2K bootstrap file: " + e.text()));
    co_return fail(AppError::io("Failed to fetch ED2K bootstrap file: " + e.text()));
  }
  // The status is judged before the size, so an error page of an unacceptable length is still
  // reported by its HTTP status.
  if (!response->head.is_success()) {
    co_return fail(AppError::io("ED2K bootstrap file returned HTTP " +
                                net::status_text(response->head.status)));
  }
  // Turns a declared length of 0, at which on_head stopped, into a size error. The check after it
  // covers answers that declare no length.
  if (const auto declared = response->head.content_length; declared && !size_ok(*declared)) {
    co_return fail(size_error(*declared));
  }
  if (!size_ok(response->body.size())) co_return fail(size_error(response->body.size()));
  co_return std::move(response->body);
}

Result<void> replace_ed2k_bootstrap_file(const fs::path& working, std::string_view bytes) {
  fs::path temp = working;
  // server.met becomes server.tmp and nodes.dat becomes nodes.tmp, so the two files of one sync do
  // not share a temporary. It stays in the same folder because a rename cannot cross file systems.
  temp.replace_extension("tmp");
  // The temporary is written in full, with sync on, before it takes the working name. A write that
  // breaks off leaves the old working copy untouched.
  auto written = config::write_file_bytes(temp, bytes, 0644, /*sync=*/true);
  if (!written) return fail(AppError::io(written.error()));
  // A plain rename replaces the working copy in one step.
  std::error_code ec;
  fs::rename(temp, working, ec);
  if (ec) return fail(io_error(ec));
  return {};
}

Ed2kBootstrapStatus read_ed2k_bootstrap_status(const fs::path& server_met,
                                               const fs::path& nodes_dat) {
  // The values follow the field order of the struct: both sizes, then both times. The fields all
  // have the same type, so a swapped pair would still compile.
  return Ed2kBootstrapStatus{metadata_size(server_met), metadata_size(nodes_dat),
                             config::file_modified_millis(server_met),
                             config::file_modified_millis(nodes_dat)};
}

awaitable<Result<Ed2kBootstrapStatus>> sync_ed2k_bootstrap_files(App& app,
                                                                 std::string server_met_url,
                                                                 std::string nodes_dat_url,
                                                                 std::optional<std::string> proxy) {
  auto paths = ed2k_bootstrap_paths(app);
  if (!paths) co_return fail(paths.error());
  const fs::path dir = paths->server_met.parent_path();
  if (dir.empty()) co_return fail(AppError::io("Invalid ED2K bootstrap cache path"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return fail(io_error(ec));

  auto client = build_ed2k_bootstrap_client(proxy);
  if (!client) co_return fail(client.error());
  // The guard lives until the coroutine ends and so covers both downloads, both renames and the
  // status read. Folder and client are prepared before it, so their errors are reported without
  // waiting for another sync.
  auto guard = co_await sync_mutex().lock();
  auto server_met =
      co_await fetch_ed2k_bootstrap_file(app.runtime(), *client, std::move(server_met_url));
  if (!server_met) co_return fail(server_met.error());
  auto nodes_dat =
      co_await fetch_ed2k_bootstrap_file(app.runtime(), *client, std::move(nodes_dat_url));
  if (!nodes_dat) co_return fail(nodes_dat.error());
  // Both bodies are in memory by now: a failed download of either file has returned before this
  // first replacement.
  if (auto replaced = replace_ed2k_bootstrap_file(paths->server_met, *server_met); !replaced) {
    co_return fail(replaced.error());
  }
  if (auto replaced = replace_ed2k_bootstrap_file(paths->nodes_dat, *nodes_dat); !replaced) {
    co_return fail(replaced.error());
  }
  co_return read_ed2k_bootstrap_status(paths->server_met, paths->nodes_dat);
}

Result<Ed2kBootstrapStatus> get_ed2k_bootstrap_status(App& app) {
  // A first query installs the shipped copies.
  if (auto ensured = ensure_ed2k_bootstrap_files(app); !ensured) return fail(ensured.error());
  auto paths = ed2k_bootstrap_paths(app);
  if (!paths) return fail(paths.error());
  return read_ed2k_bootstrap_status(paths->server_met, paths->nodes_dat);
}

}  // namespace kestrune::ed2k
