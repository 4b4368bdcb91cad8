#include "services/remote_file/size_probe.h"

#include <fmt/format.h>

#include <charconv>

#include "app/log.h"
#include "net/http_client.h"
#include "net/proxy_settings.h"
#include "net/url.h"

namespace kestrune::remote_file {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string_view> proxy_text(const std::optional<std::string>& proxy) {
  if (!proxy) return std::nullopt;
  return std::string_view(*proxy);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// One request of the probe; nothing when it failed or the server answered
// with an error status.
awaitable<std::optional<net::HttpResponseHead>> request_head(Runtime& runtime,
                                                             const std::string& url,
                                                             const RequestContext& context,
                                                             std::string method,
                                                             std::chrono::milliseconds timeout) {
  net::HttpClientBuilder builder;
  builder.timeout = timeout;
  builder.max_redirects = kMaxRedirects;
  builder =
      net::build_proxied_http_client(std::move(builder), proxy_text(context.proxy), "size_lookup");
  auto client = builder.build();
  if (!client) co_return std::nullopt;

  net::HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  apply_request_context(request, context.referer, context.cookie, context.user_agent,
                        context.request_headers);
  if (request.method == "GET") request.headers.emplace_back("Range", "bytes=0-0");
  net::HttpReceive receive;
  receive.body = net::BodyMode::Never;
  const std::string method_name = request.method;
  auto response = co_await client->send_async(runtime, std::move(request), std::move(receive));
  if (!response) {
    log::debug(kRemoteFileLogTarget,
               fmt::format("size_lookup: {} failed url={} error={}", method_name,
                           net::summarize_url_for_log(url), response.error().text_without_url()));
    co_return std::nullopt;
  }
  co_return std::move(response->head);
}

}  // namespace

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos || !value.starts_with("bytes ")) return std::nullopt;
  return parse_count(value.substr(slash + 1));
}

awaitable<Result<std::optional<std::uint64_t>>> probe_remote_size(Runtime& runtime, std::string url,
                                                                  RequestContext context,
                                                                  SizeProbeOptions options) {
  auto parsed = net::Url::parse(url);
  if (!parsed) co_return fail(AppError::invalid_input(net::url_error_text(parsed.error())));
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    co_return fail(AppError::invalid_input("Size lookup requires an HTTP URL"));
  }
  const std::string href = parsed->href();
  const auto deadline = Clock::now() + options.timeout;

  // HEAD first: it costs the server nothing. A server that refuses it (405,
  // 501, a URL signed for GET only) or leaves the length out is asked for its
  // first byte instead, whose Content-Range names the whole.
  const auto head = co_await request_head(runtime, href, context, "HEAD", options.timeout);
  if (head && head->is_success() && head->content_length && *head->content_length > 0) {
    co_return std::optional<std::uint64_t>(*head->content_length);
  }
  // A failed connection or a request that ran out of time says nothing more
  // on a second try within the same bound.
  if (!head) co_return std::optional<std::uint64_t>();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds(0)) co_return std::optional<std::uint64_t>();

  const auto ranged = co_await request_head(runtime, href, context, "GET", left);
  if (!ranged) co_return std::optional<std::uint64_t>();
  if (ranged->status == 206) {
    if (auto range = ranged->header("Content-Range")) {
      co_return content_range_total(*range);
    }
    co_return std::optional<std::uint64_t>();
  }
  // A server that ignores ranges answers the whole body; its length is the size.
  if (ranged->status == 200 && ranged->content_length) {
    co_return std::optional<std::uint64_t>(*ranged->content_length);
  }
  co_return std::optional<std::uint64_t>();
}

}  // namespace kestrune::remote_file
