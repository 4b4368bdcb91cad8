/*
 * Downloads a set of text lists one after another through a single HTTP client and sorts the
 * outcomes into texts and failures. A source that fails is recorded with its reason and the loop
 * goes on; only a client that cannot be built fails the whole call. to_json turns the collected
 * result into the object handed to callers.
 */
#include "services/trackers/fetch.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/proxy_settings.h"
#include "net/text.h"
#include "net/url.h"

namespace kestrune::trackers {

namespace {

// A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
std::uint64_t system_now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

nlohmann::json to_json(const FetchTrackerSourcesResult& result) {
  nlohmann::json failures = nlohmann::json::array();
  for (const auto& f : result.failures) {
    failures.push_back(nlohmann::json{{"url", f.url}, {"reason", f.reason}});
  }
  return nlohmann::json{{"data", result.data}, {"failures", std::move(failures)}};
}

// The arguments are taken by value because a coroutine may outlive its caller's variables; the
// proxy view below points into this frame's own copy. The result's data holds successes only, so
// its positions need not match those of urls.
awaitable<Result<FetchTrackerSourcesResult>> fetch_tracker_sources(
    Runtime& runtime, std::vector<std::string> urls, std::optional<std::string> proxy_server,
    TrackerFetchOptions options) {
  FetchTrackerSourcesResult result;
  if (urls.empty()) co_return result;
  log::info(kTrackerLogTarget, fmt::format("TrackerSync: fetching from {} source(s)", urls.size()));

  net::HttpClientBuilder builder;
  builder.timeout = options.timeout;
  std::optional<std::string_view> proxy;
  if (proxy_server) proxy = *proxy_server;
  builder = net::build_proxied_http_client(std::move(builder), proxy, "TrackerSync");
  auto client = builder.build();
  if (!client) {
    co_return fail(AppError::io("failed to build HTTP client: " + client.error().text()));
  }

  const std::uint64_t now = options.now_millis.value_or(system_now_millis());
  for (const std::string& entry : urls) {
    net::HttpRequest request;
    request.url = fmt::format("{}?t={}", entry, now);
    net::HttpReceive receive;
    receive.body = net::BodyMode::OnSuccess;
    receive.max_body_bytes = options.max_body_bytes;
    auto response = co_await client->send_async(runtime, std::move(request), std::move(receive));
    if (!response) {
      const auto& e = response.error();
      const std::string reason = e.text();
      // Once the head has arrived, or the size limit was hit, the fault lies in the body. The
      // distinction changes only the log line; the recorded failure is the same.
      if (e.head_received || e.kind == net::HttpErrorKind::BodyTooLarge) {
        log::warn(kTrackerLogTarget,
                  fmt::format("TrackerSync: failed to read body from {}: {}", entry, reason));
      } else {
        log::warn(kTrackerLogTarget,
                  fmt::format("TrackerSync: failed to fetch {}: {}", entry, reason));
      }
      result.failures.push_back({entry, reason});
      continue;
    }
    if (!response->head.is_success()) {
      std::string reason = fmt::format("HTTP {}", response->head.status);
      log::warn(kTrackerLogTarget, fmt::format("TrackerSync: {} returned {}", entry, reason));
      result.failures.push_back({entry, std::move(reason)});
      continue;
    }
    // The text ends up in JSON, and nlohmann::json throws when it serialises invalid UTF-8.
    result.data.push_back(utf8::make_valid(response->body));
  }
  log::info(kTrackerLogTarget,
            fmt::format("TrackerSync: completed {}/{} succeeded", result.data.size(), urls.size()));
  co_return result;
}

}  // namespace kestrune::trackers
