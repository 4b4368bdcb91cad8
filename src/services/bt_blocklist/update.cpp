/*
 * Decides whether the block list has to be fetched, downloads and checks it, replaces the cache
 * file and points the engine at it. An update holds the lock of the shared state from start to
 * end, so concurrent updates run one after another. Downloaded text has to pass the size, UTF-8
 * and rule checks before the cache is written, and the engine is called only after the write. The
 * engine's last answer sits in that state under a mutex of its own, so a status query can read it
 * without waiting for a running update.
 */
#include "services/bt_blocklist/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "net/http_client.h"
#include "net/text.h"
#include "services/bt_blocklist/rules.h"
#include "services/config/files.h"
#include "services/tasks/task_service.h"

namespace kestrune::bt_blocklist {

namespace {

AppError size_error(std::uint64_t size) {
  return AppError::io(fmt::format("Invalid BT peer blocklist size: {}", size));
}

// Downloads, checks and decodes the list; nothing on disk changes here.
awaitable<Result<std::string>> download_list(Runtime& runtime, const BtPeerBlocklistConfig& config,
                                             const std::string& source,
                                             const BlocklistUpdateOptions& options) {
  auto url = validate_bt_peer_blocklist_url(source);
  if (!url) co_return fail(url.error());
  const auto proxy = bt_peer_blocklist_proxy_url(config.proxy);

  net::HttpClientBuilder builder;
  builder.timeout = options.timeout;
  builder.max_redirects = kBlocklistMaxRedirects;
  std::optional<std::string_view> proxy_text;
  // Only a view of the string in proxy, which therefore has to live until the client is built.
  if (proxy) proxy_text = *proxy;
  builder = net::build_proxied_http_client(std::move(builder), proxy_text, "bt-peer-blocklist");
  auto client = builder.build();
  if (!client) {
    co_return fail(
        AppError::io("Failed to build BT peer blocklist client: " + client.error().text()));
  }

  net::HttpReceive receive;
  receive.body = net::BodyMode::OnSuccess;
  // Bounds what is received, whatever length the server declares; going over it ends in the
  // BodyTooLarge branch below.
  receive.max_body_bytes = kMaxBtPeerBlocklistBytes;
  // A declared empty body is refused without reading anything.
  receive.on_head = [](const net::HttpResponseHead& head) {
    return head.content_length == std::uint64_t{0} ? net::HeadDecision::Stop
                                                   : net::HeadDecision::Continue;
  };
  net::HttpRequest request;
  request.url = url->href();
  auto response = co_await client->send_async(runtime, std::move(request), std::move(receive));
  if (!response) {
    const auto& e = response.error();
    if (e.kind == net::HttpErrorKind::BodyTooLarge) {
      // Reports the declared length when there is one, else the number of bytes counted so far.
      co_return fail(size_error(e.declared_length.value_or(e.body_bytes)));
    }
    // With the head received the server did answer, so the failure is one of reading and not of
    // fetching.
    if (e.head_received)
      co_return fail(AppError::io("Failed to read BT peer blocklist: " + e.text()));
    co_return fail(AppError::io("Failed to fetch BT peer blocklist: " + e.text()));
  }
  // Tested before the lengths, so a failed answer is reported by its HTTP status even when its
  // declared length is out of range too.
  if (!response->head.is_success()) {
    co_return fail(
        AppError::io("BT peer blocklist returned HTTP " + net::status_text(response->head.status)));
  }
  if (const auto declared = response->head.content_length;
      declared && (*declared == 0 || *declared > kMaxBtPeerBlocklistBytes)) {
    co_return fail(size_error(*declared));
  }
  // Catches an empty body that came without a declared length, which the test above lets through.
  if (response->body.empty()) co_return fail(size_error(0));
  // The cache is later read back as UTF-8 text, so other bytes are refused before they can reach
  // the disk.
  if (auto bad = net::first_invalid_utf8(response->body)) {
    co_return fail(AppError::io(fmt::format(
        "BT peer blocklist is not valid UTF-8: invalid utf-8 sequence at byte {}", *bad)));
  }
  co_return std::move(response->body);
}

}  // namespace

std::uint64_t system_now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The order of the tests matters: no address, then bundled, then a changed address, and only then
// the age. With a 24 hour interval the limit is 86,400,000 ms: a list modified at 1,000,000,000 is
// due from 1,086,400,000 on, and not one millisecond earlier.
bool bt_peer_blocklist_update_due(const BtPeerBlocklistStatus& status,
                                  const BtPeerBlocklistConfig& config, std::uint64_t now_millis) {
  // Without an address there is nothing to follow: the snapshot stays.
  if (net::trim_unicode_whitespace(config.url).empty()) return false;
  // A snapshot gives way to the configured list at once, whatever its age.
  if (status.bundled) return true;
  // The cache reader trims the source, so the setting is trimmed as well; otherwise a stray blank
  // would make the list due on each run.
  if (net::trim_unicode_whitespace(config.url) != status.source) return true;
  // An interval of 0 turns off renewal by age, and an unknown modification time gives no age to
  // judge by.
  if (config.sync_interval_hours == 0 || status.modified == 0) return false;
  // A file dated in the future, as after the clock was set back, has age 0 instead of wrapping
  // round to a huge one.
  const std::uint64_t age = now_millis > status.modified ? now_millis - status.modified : 0;
  constexpr std::uint64_t kHourMillis = 3'600'000;
  // Saturates, because an overflowing product could wrap to a short interval and cause constant
  // downloads.
  const std::uint64_t interval =
      config.sync_interval_hours > std::numeric_limits<std::uint64_t>::max() / kHourMillis
          ? std::numeric_limits<std::uint64_t>::max()
          : config.sync_interval_hours * kHourMillis;
  return age >= interval;
}

bool bt_peer_blocklist_update_due(const BtPeerBlocklistStatus& status,
                                  const BtPeerBlocklistConfig& config) {
  return bt_peer_blocklist_update_due(status, config, system_now_millis());
}

// Gives a proxy only when the mode is "manual", a server is set and the scope contains
// "update-trackers". In the other cases, and for a server that does not parse, it returns nothing
// and the client is built without a proxy address.
std::optional<std::string> bt_peer_blocklist_proxy_url(const net::BlocklistProxyConfig& proxy) {
  const std::string_view server = net::trim_unicode_whitespace(proxy.server);
  if (proxy.mode != "manual" || server.empty()) return std::nullopt;
  if (std::find(proxy.scope.begin(), proxy.scope.end(), "update-trackers") == proxy.scope.end()) {
    return std::nullopt;
  }
  auto url = net::Url::parse(server);
  if (!url) return std::nullopt;
  const std::string_view username = net::trim_unicode_whitespace(proxy.username);
  // The user name is trimmed but the password is not, since blanks may be part of it. Either one
  // alone is enough to set both fields.
  if (!username.empty() || !proxy.password.empty()) {
    if (url->cannot_have_username_password_port()) return std::nullopt;
    url->set_username(username);
    url->set_password(proxy.password);
  }
  return url->href();
}

// Trims exactly as the due check does, so both judge the same address. The scheme is tested after
// parsing, so text that is no URL gets the parse error and not the scheme error.
Result<net::Url> validate_bt_peer_blocklist_url(std::string_view source) {
  auto url = net::Url::parse(net::trim_unicode_whitespace(source));
  if (!url) {
    return fail(AppError::io("Invalid BT peer blocklist URL: " + net::url_error_text(url.error())));
  }
  if (url->scheme() != "http" && url->scheme() != "https") {
    return fail(AppError::io("BT peer blocklist URL must use HTTP or HTTPS"));
  }
  return std::move(*url);
}

void BtPeerBlocklistUpdateState::remember(EngineBlocklistOutcome outcome) {
  std::lock_guard lock(outcome_mutex_);
  outcome_ = std::move(outcome);
}

void BtPeerBlocklistUpdateState::forget() {
  std::lock_guard lock(outcome_mutex_);
  outcome_.reset();
}

std::optional<EngineBlocklistOutcome> BtPeerBlocklistUpdateState::engine_outcome() const {
  std::lock_guard lock(outcome_mutex_);
  // Returns a copy made under the lock, so the caller holds nothing that a later remember or
  // forget could change.
  return outcome_;
}

// Recognises an RPC error whose data is an object with "kind" equal to "unsupported". Data that is
// missing or has another shape makes it an ordinary error.
bool is_engine_unsupported(const AppError& error) {
  const auto* rpc = error.rpc_payload();
  if (rpc == nullptr || !rpc->data || !rpc->data->is_object()) return false;
  const auto kind = rpc->data->find("kind");
  return kind != rpc->data->end() && kind->is_string() && *kind == "unsupported";
}

// An engine that does not support the option is a successful outcome with applied false and the
// engine's text as reason, so the cache can still be kept up to date. Other errors are passed on.
// Without a path the option is sent with an empty value.
awaitable<Result<EngineBlocklistOutcome>> apply_bt_peer_blocklist_to_engine(
    tasks::TaskServiceState& tasks, std::optional<fs::path> path) {
  const std::string value = path ? config::path_to_string_lossy(*path) : std::string();
  nlohmann::json options{{"bt-peer-blocklist", value}};
  auto changed = co_await tasks::change_global_option(tasks, std::move(options));
  if (!changed) {
    if (is_engine_unsupported(changed.error())) {
      log::debug(kBlocklistCommandsLogTarget,
                 "bt_blocklist: the engine does not apply the list: " + changed.error().text());
      co_return EngineBlocklistOutcome{.applied = false, .reason = changed.error().text()};
    }
    co_return fail(changed.error());
  }
  co_return EngineBlocklistOutcome{};
}

namespace {

// The status as the engine's last answer leaves it.
BtPeerBlocklistStatus with_engine_outcome(BtPeerBlocklistStatus status,
                                          const std::optional<EngineBlocklistOutcome>& outcome) {
  // No answer yet leaves engine_applies unset, which to_json shows as null and not as false.
  if (!outcome) return status;
  status.engine_applies = outcome->applied;
  status.engine_note = outcome->applied ? std::string() : outcome->reason;
  return status;
}

}  // namespace

awaitable<Result<BtPeerBlocklistStatus>> update_bt_peer_blocklist(App& app,
                                                                  BtPeerBlocklistUpdateState& state,
                                                                  tasks::TaskServiceState& tasks,
                                                                  bool force,
                                                                  BlocklistUpdateOptions options) {
  // Held until the coroutine returns. The settings are loaded only after the wait, so an update
  // that queued behind another works with the values of that moment.
  auto guard = co_await state.lock.lock();
  auto config = load_bt_peer_blocklist_config(app);
  if (!config) co_return fail(config.error());

  if (!config->enabled) {
    // The engine is told first. If that fails, the remembered outcome stays, since the engine may
    // still be using the list.
    auto applied = co_await apply_bt_peer_blocklist_to_engine(tasks, std::nullopt);
    if (!applied) co_return fail(applied.error());
    // Switched off, there is nothing for the engine to apply.
    state.forget();
    // The cache is installed even while the list is off, because the returned status is read from
    // it.
    auto path = install_shipped_bt_peer_blocklist(app, config->url);
    if (!path) co_return fail(path.error());
    co_return read_bt_peer_blocklist_cache(*path);
  }

  auto path = install_shipped_bt_peer_blocklist(app, config->url);
  if (!path) co_return fail(path.error());
  auto status = read_bt_peer_blocklist_cache(*path);
  if (!status) co_return fail(status.error());
  // Only a forced update fails without an address; a scheduled one goes on with the snapshot. The
  // check comes after the install, so a cache exists even when this error is returned.
  if (force && net::trim_unicode_whitespace(config->url).empty()) {
    co_return fail(AppError::io(std::string(kNoBlocklistUrlMessage)));
  }
  // The options can supply their own clock; the system clock is used when they do not.
  const std::uint64_t now = options.now_millis ? options.now_millis() : system_now_millis();
  const bool download =
      force || (config->auto_sync && bt_peer_blocklist_update_due(*status, *config, now));
  if (!download) {
    // The engine is told on every run without a download too, so one that was restarted gets the
    // path again.
    auto applied = co_await apply_bt_peer_blocklist_to_engine(tasks, *path);
    if (!applied) co_return fail(applied.error());
    state.remember(*applied);
    co_return with_engine_outcome(std::move(*status), *applied);
  }

  // This trimmed form goes into the header and is what the due check compares with the setting
  // next time.
  const std::string source(net::trim_unicode_whitespace(config->url));
  auto body = co_await download_list(app.runtime(), *config, source, options);
  if (!body) co_return fail(body.error());
  // Works on the text in memory, so a list with a bad rule leaves the old cache in place.
  auto normalized = normalize_bt_peer_blocklist(*body, source, kSnapshotDownloaded);
  if (!normalized) co_return fail(normalized.error());
  body->clear();
  auto cache_path = bt_peer_blocklist_cache_path(app);
  if (!cache_path) co_return fail(cache_path.error());
  if (auto written = write_bt_peer_blocklist_cache(*cache_path, normalized->text); !written) {
    co_return fail(written.error());
  }
  // The file has to be complete before the engine is pointed at it. If this call fails, the new
  // cache stays, and a later run can repeat the call without downloading while the list is not yet
  // due.
  auto applied = co_await apply_bt_peer_blocklist_to_engine(tasks, *cache_path);
  if (!applied) co_return fail(applied.error());
  state.remember(*applied);
  log::info(kBlocklistCommandsLogTarget, fmt::format("bt_blocklist: updated rules={} source={}",
                                                     normalized->rule_count, source));
  // Read back from disk so that size, time and rule count describe the file as written.
  auto updated = read_bt_peer_blocklist_cache(*cache_path);
  if (!updated) co_return fail(updated.error());
  co_return with_engine_outcome(std::move(*updated), *applied);
}

// Neither waits for the update lock nor calls the engine: it shows the last remembered answer. It
// can still write to disk, since an unusable cache is replaced by the snapshot first.
Result<BtPeerBlocklistStatus> get_bt_peer_blocklist_status(App& app) {
  auto config = load_bt_peer_blocklist_config(app);
  if (!config) return fail(config.error());
  auto path = install_shipped_bt_peer_blocklist(app, config->url);
  if (!path) return fail(path.error());
  auto status = read_bt_peer_blocklist_cache(*path);
  if (!status) return fail(status.error());
  const auto* state = app.state<BtPeerBlocklistUpdateState>();
  // Without a registered update state the engine's part is simply unknown and the rest of the
  // status is still returned.
  return with_engine_outcome(std::move(*status),
                             state != nullptr ? state->engine_outcome() : std::nullopt);
}

}  // namespace kestrune::bt_blocklist
