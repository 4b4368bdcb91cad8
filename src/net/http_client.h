#pragma once
// The HTTP client of every outbound request the program makes itself (block
// list, ED2K bootstrap files, tracker lists, file-name probes, remote bytes,
// updates): libcurl behind a small value API.
//
//   net::HttpClientBuilder builder;
//   builder.timeout = 30s;                      // the whole request, body included
//   builder.max_redirects = 5;                  // a sixth redirect fails
//   builder = net::build_proxied_http_client(std::move(builder), proxy_text, "ed2k-bootstrap");
//   auto client = builder.build();              // std::expected<HttpClient, HttpError>
//
//   net::HttpReceive receive{.max_body_bytes = 16 * 1024 * 1024};
//   auto res = client->send({.url = url}, receive);             // blocking
//   auto res = co_await client->send_async(rt, {.url = url}, receive);   // on the blocking pool
//   if (!res)                          ... res.error().text()
//   else if (!res->head.is_success())  ... status_text(res->head.status) -> "404 Not Found"
//   else                               ... res->body
//
// No proxy is used unless one is set on the builder; the proxy environment
// variables are never consulted. Only http and https URLs are fetched, and
// redirects may only lead to http or https.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/awaitable.h"
#include "net/url.h"

namespace kestrune::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
class HttpClient;

// The standard reason phrase of a status code (RFC 9110), or
// "<unknown status code>" for a code that has none.
[[nodiscard]] std::string_view reason_phrase(unsigned status);
// "404 Not Found", "599 <unknown status code>".
[[nodiscard]] std::string status_text(unsigned status);

enum class HttpErrorKind {
  Builder,           // the client could not be built
  InvalidRequest,    // the URL or a header cannot be sent
  Connect,           // could not connect (to the server or the proxy)
  Timeout,           // the whole-request time-out passed
  TooManyRedirects,  // more redirects than the builder allows
  Transport,         // any other failure of the exchange
  BodyTooLarge,      // declared or received body above HttpReceive::max_body_bytes
  Cancelled,         // HttpCancel::cancel() or a cancelled coroutine
  Status,            // made by HttpError::from_status for callers that treat a status as failure
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string message;           // what went wrong, without the URL
  std::string url;               // the request URL without user information; may be empty
  bool head_received = false;    // the failure happened while the body was read
  std::uint64_t body_bytes = 0;  // body bytes received before the failure
  std::optional<std::uint64_t> declared_length;  // BodyTooLarge from Content-Length
  std::optional<unsigned> status;                // Status errors

  // "error sending request for url (URL): MESSAGE", "error reading response
  // body for url (URL): MESSAGE", "HTTP status client error (404 Not Found) for
  // url (URL)", ...
  [[nodiscard]] std::string text() const;
  // The same text with the URL left out.
  [[nodiscard]] std::string text_without_url() const;

  // A failure made of a final status: "HTTP status client error (404 Not Found)"
  // for 4xx, "HTTP status server error (...)" for 5xx, "HTTP status (...)" otherwise.
  [[nodiscard]] static HttpError from_status(unsigned status, std::string url);
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in order; a name may repeat. A name that is not an HTTP token or a
  // value with a control character (other than tab) fails the request
  // (InvalidRequest). An empty value is sent empty.
  HeaderList headers;
  std::string body;
};

struct HttpResponseHead {
  unsigned status = 0;
  HeaderList headers;                           // of the final response, values as raw bytes
  std::string url;                              // the final URL, after redirects
  std::optional<std::uint64_t> content_length;  // as the response declared it

  [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
  // First value of a header, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;        // empty when the body was not read or went to on_chunk
  bool body_read = false;  // the body was read to its end
};

// Cancels a request from any thread; the transfer stops within milliseconds
// and the request fails with Cancelled. Copies share one state.
class HttpCancel {
 public:
  HttpCancel();
  void cancel() const;
  [[nodiscard]] bool cancelled() const;

  struct State;
  [[nodiscard]] const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

enum class BodyMode {
  OnSuccess,  // read the body of a 2xx answer only; otherwise stop after the head
  Always,     // read the body whatever the status
  Never,      // stop as soon as the final head has arrived (the body is never read)
};

enum class HeadDecision { Continue, Stop };

// What to do with the response, per request.
struct HttpReceive {
  BodyMode body = BodyMode::OnSuccess;
  // Called once with the final head before any body byte is read; Stop ends
  // the exchange there (the response comes back with body_read false).
  std::function<HeadDecision(const HttpResponseHead&)> on_head;
  // Receives the body chunk by chunk instead of HttpResponse::body; false
  // aborts the transfer (Cancelled).
  std::function<bool(std::string_view)> on_chunk;
  // When the body is read: a declared Content-Length above this fails before
  // any byte is read, and the transfer stops as soon as more bytes than this
  // have arrived (BodyTooLarge with body_bytes = the count received).
  std::optional<std::uint64_t> max_body_bytes;
  std::optional<HttpCancel> cancel;
};

// The client's settings. Every field has the client's default.
struct HttpClientBuilder {
  static constexpr unsigned kDefaultMaxRedirects = 10;

  // Whole request, from the start of the connection until the body has been
  // read; zero means none.
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = true;
  unsigned max_redirects = kDefaultMaxRedirects;
  // The one proxy for every request (http, https, socks4, socks4a, socks5,
  // socks5h URL; credentials in its user information), or none at all.
  std::optional<Url> proxy;
  // Sent unless the request carries its own; empty sends none.
  std::string user_agent;
  // PEM file of the certificate authorities trusted for TLS in place of the
  // system's store. Verification of the peer and its host name stays on.
  std::optional<std::string> ca_file;

  [[nodiscard]] std::expected<HttpClient, HttpError> build() const;
};

class HttpClient {
 public:
  using Result = std::expected<HttpResponse, HttpError>;

  // Blocking: runs the exchange on the calling thread.
  [[nodiscard]] Result send(const HttpRequest& request, const HttpReceive& receive = {}) const;
  // Runs send() on the run time's blocking pool. Cancelling the awaiting
  // coroutine (for example the losing side of `||`) cancels the transfer.
  // Build the request as a local first: g++ 12 destroys an aggregate
  // temporary inside a co_await expression twice.
  [[nodiscard]] awaitable<Result> send_async(Runtime& runtime, HttpRequest request,
                                             HttpReceive receive = {}) const;

  [[nodiscard]] const HttpClientBuilder& settings() const { return *settings_; }

 private:
  friend struct HttpClientBuilder;
  explicit HttpClient(std::shared_ptr<const HttpClientBuilder> settings)
      : settings_(std::move(settings)) {}
  std::shared_ptr<const HttpClientBuilder> settings_;
};

}  // namespace kestrune::net
