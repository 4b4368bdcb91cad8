/*
 * Makes GET requests on behalf of a download, with its proxy, cookie and headers: a cancellable
 * probe for the file name and a size-capped fetch into memory. A probe enters itself in the shared
 * FilenameProbeState, spawns its request as a separate task and waits for a wake signal, which
 * either the finished request or cancel_filename_probe fires. Both sides share one ProbeRun, owned
 * jointly because the request task can outlive the command that waits for it. The name is derived
 * by the engine over JSON-RPC, from the final URL and the header bytes handed to it.
 */
#include "services/remote_file/remote_file.h"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/runtime.h"
#include "aria2/rpc.h"
#include "net/http_client.h"
#include "net/proxy_settings.h"
#include "net/text.h"
#include "net/url.h"
#include "services/tasks/task_service.h"

namespace kestrune::remote_file {

namespace {

// RFC 9110 token characters.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    // std::isalnum is undefined for negative arguments, and a plain char from 0x80 up can be
    // negative, hence the cast.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Refusing CR and LF keeps one value from spilling into further header lines. Bytes from 0x80 up
// pass, and so does an empty value.
bool is_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

void add_if_not_blank(net::HttpRequest& request, std::string_view name,
                      const std::optional<std::string>& value) {
  // Trimming serves the test alone: a value with outer spaces is sent with them.
  if (!value || net::trim_unicode_whitespace(*value).empty()) return;
  request.headers.emplace_back(name, *value);
}

// Keeps "no proxy setting" (nullopt) apart from "set but empty" (an empty view). The view borrows
// the string, so the context must outlive its use.
std::optional<std::string_view> proxy_view(const std::optional<std::string>& proxy) {
  if (!proxy) return std::nullopt;
  return std::string_view(*proxy);
}

// One probe's shared record: written by the request task and by a cancel,
// read by the waiting command once `wake` fires.
struct ProbeRun {
  std::mutex mutex;
  // Guarded by `mutex`; stays empty until the request task has finished, however it ended.
  std::optional<Result<std::string>> result;
  // Shared with the registry entry, so a cancel can set it without knowing the ProbeRun.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  net::HttpCancel http_cancel;
  StopSender wake;
};

// Takes its arguments by value because it runs in a spawned task: the coroutine frame must own
// them after filename_probe has returned.
awaitable<Result<std::string>> probe_request(Runtime& runtime,
                                             std::shared_ptr<tasks::TaskServiceState> tasks,
                                             net::Url url, RequestContext context,
                                             ProbeOptions options, net::HttpCancel cancel) {
  net::HttpClientBuilder builder;
  builder.timeout = options.timeout;
  builder.max_redirects = kMaxRedirects;
  builder = net::build_proxied_http_client(std::move(builder), proxy_view(context.proxy),
                                           "filename_lookup");
  auto client = builder.build();
  if (!client) co_return fail(AppError::io(client.error().text()));

  net::HttpRequest request;
  request.url = url.href();
  apply_request_context(request, context.referer, context.cookie, context.user_agent,
                        context.request_headers);
  net::HttpReceive receive;
  // The name needs only the response head, so no body is read.
  receive.body = net::BodyMode::Never;
  receive.cancel = cancel;
  auto response = co_await client->send_async(runtime, std::move(request), std::move(receive));
  if (!response) {
    co_return fail(AppError::io("Filename lookup failed: " + response.error().text_without_url()));
  }
  const unsigned status = response->head.status;
  // A 404 ends here, while any status outside 400 to 599 that the client hands back still goes on
  // to naming.
  if (status >= 400 && status <= 599) {
    co_return fail(AppError::io("Filename lookup failed: " +
                                net::HttpError::from_status(status, "").text_without_url()));
  }
  // A missing header becomes an empty string, which reaches the engine as an empty byte array.
  std::string disposition = response->head.header("Content-Disposition").value_or("");
  // Taken from the response rather than the request, so that after redirects the name comes from
  // the last URL.
  std::string final_url = response->head.url;
  co_return co_await resolve_filename(*tasks, std::move(final_url), std::move(disposition));
}

awaitable<void> run_probe(Runtime& runtime, std::shared_ptr<tasks::TaskServiceState> tasks,
                          net::Url url, RequestContext context, ProbeOptions options,
                          std::shared_ptr<ProbeRun> run) {
  net::HttpCancel cancel = run->http_cancel;
  auto result = co_await probe_request(runtime, std::move(tasks), std::move(url),
                                       std::move(context), options, std::move(cancel));
  {
    // The result must be stored before the wake fires: the waiter looks once, and an empty result
    // reads as a cancellation.
    std::lock_guard lock(run->mutex);
    run->result.emplace(std::move(result));
  }
  run->wake.set(true);
}

}  // namespace

void apply_request_context(net::HttpRequest& request, const std::optional<std::string>& referer,
                           const std::optional<std::string>& cookie,
                           const std::optional<std::string>& user_agent,
                           const std::vector<RemoteRequestHeader>& headers) {
  // Entries are appended, not merged: a User-Agent among the extra headers and a separate
  // user_agent both end up in the list.
  for (const auto& header : headers) {
    if (!is_token(header.name) || !is_header_value(header.value)) continue;
    request.headers.emplace_back(header.name, header.value);
  }
  add_if_not_blank(request, "User-Agent", user_agent);
  add_if_not_blank(request, "Referer", referer);
  add_if_not_blank(request, "Cookie", cookie);
}

awaitable<Result<std::string>> resolve_filename(tasks::TaskServiceState& tasks, std::string url,
                                                std::string disposition) {
  // Header bytes need not be valid UTF-8, which a JSON string requires, so they travel as numbers.
  // The byte 0xE9 becomes 233; without the unsigned cast it could become -23.
  nlohmann::json bytes = nlohmann::json::array();
  for (const char c : disposition) bytes.push_back(static_cast<unsigned char>(c));
  nlohmann::json params = nlohmann::json::array({std::move(url), std::move(bytes)});
  co_return co_await aria2::json_rpc_call<std::string>(tasks.rpc, "resolveFilename",
                                                       std::move(params));
}

awaitable<Result<std::string>> filename_probe(Runtime& runtime, FilenameProbeState& state,
                                              std::shared_ptr<tasks::TaskServiceState> tasks,
                                              FilenameProbeRequest request, ProbeOptions options) {
  // The URL is checked before admission, so a bad one never occupies a probe slot.
  auto url = net::Url::parse(request.url);
  if (!url) co_return fail(AppError::invalid_input(net::url_error_text(url.error())));
  if (url->scheme() != "http" && url->scheme() != "https") {
    co_return fail(AppError::invalid_input("Filename lookup requires an HTTP URL"));
  }

  auto run = std::make_shared<ProbeRun>();
  StopReceiver woken = run->wake.subscribe();
  std::uint64_t token = 0;
  {
    std::lock_guard lock(state.mutex);
    // The limit, the id check and the insertion share one lock, so two callers cannot both take
    // the last slot. A fifth probe is refused, not queued.
    if (state.running.size() >= kMaxRunningProbes || state.running.contains(request.id)) {
      co_return fail(AppError::conflict("A filename lookup is already running"));
    }
    token = state.next_token++;
    state.running.emplace(request.id, FilenameProbeState::Entry{token, run->wake, run->cancelled});
  }

  // The request runs as a task of its own; whichever comes first, its result
  // or a cancel, decides, and a cancel abandons the transfer at once.
  runtime.spawn(run_probe(runtime, std::move(tasks), std::move(*url), std::move(request.context),
                          options, run));
  // No lock is held while waiting, so a cancel can reach the registry.
  co_await woken.wait_stopped();

  // This stands unless a result arrived and no cancel was flagged.
  Result<std::string> outcome = fail(AppError::conflict("Filename lookup cancelled"));
  {
    std::lock_guard lock(run->mutex);
    // A cancel wins even over a result that is already stored.
    const bool cancelled = run->cancelled->load();
    if (!cancelled && run->result) outcome = std::move(*run->result);
    // Stops the transfer; the request task may still write its result, into a ProbeRun that its
    // own pointer keeps alive.
    if (cancelled) run->http_cancel.cancel();
  }
  {
    std::lock_guard lock(state.mutex);
    // A newer probe may have taken the id after a cancel; its entry stays.
    if (auto it = state.running.find(request.id);
        it != state.running.end() && it->second.token == token) {
      // Example: probe "a" holds token 1, is cancelled, and a new "a" gets token 2. The first then
      // finds token 2 and leaves the entry alone.
      state.running.erase(it);
    }
  }
  co_return outcome;
}

void cancel_filename_probe(FilenameProbeState& state, std::string_view id) {
  std::optional<FilenameProbeState::Entry> entry;
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.running.find(id); it != state.running.end()) {
      entry = std::move(it->second);
      // Erasing here frees the id and the slot at once, before the cancelled command has resumed.
      state.running.erase(it);
    }
  }
  if (!entry) return;
  // The flag goes first: a waiter woken before it was set would not stop the transfer.
  entry->cancelled->store(true);
  entry->wake.set(true);
}

awaitable<Result<std::vector<std::uint8_t>>> fetch_remote_bytes(Runtime& runtime, std::string url,
                                                                RequestContext context,
                                                                FetchOptions options) {
  log::info(kRemoteFileLogTarget,
            fmt::format("fetch_remote_bytes: url={}", net::summarize_url_for_log(url)));
  net::HttpClientBuilder builder;
  builder.timeout = options.timeout;
  builder.max_redirects = kMaxRedirects;
  builder = net::build_proxied_http_client(std::move(builder), proxy_view(context.proxy),
                                           "fetch_remote_bytes");
  auto client = builder.build();
  if (!client) co_return fail(AppError::io("GET client init failed: " + client.error().text()));

  net::HttpRequest request;
  request.url = std::move(url);
  apply_request_context(request, context.referer, context.cookie, context.user_agent,
                        context.request_headers);
  net::HttpReceive receive;
  // An error status is reported by its number alone, so its body is not asked for.
  receive.body = net::BodyMode::OnSuccess;
  receive.max_body_bytes = options.max_body_bytes;
  auto response = co_await client->send_async(runtime, std::move(request), std::move(receive));
  if (!response) {
    const auto& e = response.error();
    // Prefers the length the server declared. With the default cap, a declared 20000000 gives
    // "Response too large: 20000000 bytes (max 16777216)".
    if (e.kind == net::HttpErrorKind::BodyTooLarge) {
      co_return fail(AppError::io(fmt::format("Response too large: {} bytes (max {})",
                                              e.declared_length.value_or(e.body_bytes),
                                              options.max_body_bytes)));
    }
    // Once the head has arrived the failure lies in the body, so the message differs from that of
    // a request that got no answer.
    if (e.head_received) co_return fail(AppError::io("Failed to read response body: " + e.text()));
    co_return fail(AppError::io("GET request failed: " + e.text()));
  }
  if (!response->head.is_success()) {
    co_return fail(
        AppError::io("GET request failed with HTTP " + net::status_text(response->head.status)));
  }
  const std::string& body = response->body;
  std::vector<std::uint8_t> bytes(body.begin(), body.end());
  log::info(kRemoteFileLogTarget,
            fmt::format("fetch_remote_bytes: downloaded {} bytes", bytes.size()));
  co_return bytes;
}

}  // namespace kestrune::remote_file
