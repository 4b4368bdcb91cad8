/*
 * Runs HTTP exchanges over libcurl, with a fresh Transfer object and easy handle for each request.
 * The builder initialises curl once per process and freezes its settings into a client; send works
 * on the calling thread, and send_async runs that same send on the blocking pool and resumes the
 * caller on its own executor. While curl runs, the header callback finds the final response head
 * and decides whether the body is wanted. A deliberate stop is made by refusing bytes, with the
 * reason left in stop_ for finish to translate.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "app/log.h"
#include "app/log_policy.h"
#include "app/runtime.h"
#include "net/proxy_settings.h"
#include "net/text.h"

namespace kestrune::net {

namespace {

// RFC 9110 5.1: token = 1*tchar.
bool is_token(std::string_view name) {
  // An empty name needs its own test because all_of is true for an empty range.
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Field values may hold any byte but controls other than HTAB (RFC 9110 5.5).
bool is_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    // Without the cast, bytes above 0x7f would be negative where char is signed and would count as
    // controls. CR, LF and NUL are refused, so a value cannot begin a further header line.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Also strips CR and LF at the end, because curl hands over header lines with their line ending
// still attached.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts a plain decimal number and nothing else: "12x", "-1", an empty value and a number too
// large for 64 bits all give nullopt, which callers treat as no declared length.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  s = trim_ows(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A URL for error texts: never its user information.
std::string url_for_errors(const Url& url) {
  Url copy = url;
  // URLs that cannot carry credentials are left alone; the others lose both parts on the copy, so
  // the caller's URL stays intact.
  if (!copy.cannot_have_username_password_port()) {
    copy.set_username("");
    copy.set_password("");
  }
  return copy.serialize(true);
}

// Initialisation runs once per process and its result is kept, so a failure is reported again by
// each later build() without another attempt.
std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

HttpError make_error(HttpErrorKind kind, std::string message, std::string url = {}) {
  HttpError e;
  e.kind = kind;
  e.message = std::move(message);
  e.url = std::move(url);
  return e;
}

}  // namespace

// --- status texts -------------------------------------------------------------------

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// Codes missing from the table still give a complete text, for example "299 <unknown status
// code>".
std::string status_text(unsigned status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

// --- errors --------------------------------------------------------------------------

namespace {

// A status error's message is already a full sentence and serves as the prefix itself. For
// transport failures the wording depends on whether the final head had arrived: before it the
// request failed, after it the body did.
std::string error_prefix(const HttpError& e) {
  switch (e.kind) {
    case HttpErrorKind::Builder:
      return "builder error";
    case HttpErrorKind::Status:
      return e.message;
    default:
      return e.head_received ? "error reading response body" : "error sending request";
  }
}

}  // namespace

std::string HttpError::text() const {
  std::string out = error_prefix(*this);
  if (!url.empty()) out += " for url (" + url + ")";
  // Status errors skip this step because their message is already in the prefix and would appear
  // twice.
  if (kind != HttpErrorKind::Status && !message.empty()) out += ": " + message;
  return out;
}

std::string HttpError::text_without_url() const {
  std::string out = error_prefix(*this);
  if (kind != HttpErrorKind::Status && !message.empty()) out += ": " + message;
  return out;
}

// Status 404 gives "HTTP status client error (404 Not Found)", 503 the server wording, and codes
// outside 400 to 599 the neutral one.
HttpError HttpError::from_status(unsigned status, std::string url) {
  std::string what = status >= 400 && status <= 499   ? "HTTP status client error"
                     : status >= 500 && status <= 599 ? "HTTP status server error"
                                                      : "HTTP status";
  HttpError e =
      make_error(HttpErrorKind::Status, what + " (" + status_text(status) + ")", std::move(url));
  e.status = status;
  return e;
}

// Compares names without regard to case and returns a copy of the first match, so later repeats of
// a header are not seen here.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

// --- cancellation ------------------------------------------------------------------------

struct HttpCancel::State {
  // Guards both fields below. The transfer sets and clears multi under this lock, so cancel()
  // cannot wake a handle that has been destroyed.
  std::mutex mutex;
  bool cancelled = false;
  CURLM* multi = nullptr;  // the running transfer, woken on cancel
};

HttpCancel::HttpCancel() : state_(std::make_shared<State>()) {}

// Works before and during a transfer. The flag is set first and stays set, so a transfer that
// starts later ends at its first check; one already waiting in poll is woken at once.
void HttpCancel::cancel() const {
  std::lock_guard lk(state_->mutex);
  state_->cancelled = true;
  if (state_->multi != nullptr) curl_multi_wakeup(state_->multi);
}

bool HttpCancel::cancelled() const {
  std::lock_guard lk(state_->mutex);
  return state_->cancelled;
}

// --- the builder ---------------------------------------------------------------------------

std::expected<HttpClient, HttpError> HttpClientBuilder::build() const {
  std::call_once(g_curl_init_once,
                 [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) {
    return std::unexpected(
        make_error(HttpErrorKind::Builder, curl_easy_strerror(g_curl_init_result)));
  }
  // The client gets its own immutable copy of the settings, so later changes to the builder do not
  // reach it, and copies of the client share that one object.
  return HttpClient(std::make_shared<const HttpClientBuilder>(*this));
}

// --- one exchange -----------------------------------------------------------------------------

namespace {

// curl follows these when a Location is given (and the policy allows it).
bool is_followed_redirect(unsigned status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// State of a single exchange, meant for one run() and then thrown away. curl holds a pointer to
// this object for its callbacks, so it must not move while run() is working; the request, settings
// and receive options are only referenced and must outlive it.
class Transfer {
 public:
  Transfer(const HttpClientBuilder& settings, const HttpRequest& request,
           const HttpReceive& receive)
      : settings_(settings), request_(request), receive_(receive) {}

  // Validates everything before creating a handle, then sets the options, performs the transfer
  // and translates the outcome. A rejected request therefore causes no network traffic.
  HttpClient::Result run() {
    auto url = Url::parse(request_.url);
    if (!url) {
      return std::unexpected(
          make_error(HttpErrorKind::InvalidRequest, "invalid URL: " + url_error_text(url.error())));
    }
    // From here on, failures carry this credential-free URL; the parse failure above has none to
    // show.
    error_url_ = url_for_errors(*url);
    if (url->scheme() != "http" && url->scheme() != "https") {
      return fail(HttpErrorKind::InvalidRequest, "URL scheme is not allowed");
    }
    for (const auto& [name, value] : request_.headers) {
      if (!is_token(name)) return fail(HttpErrorKind::InvalidRequest, "invalid HTTP header name");
      if (!is_header_value(value)) {
        return fail(HttpErrorKind::InvalidRequest, "invalid value for HTTP header `" + name + "`");
      }
    }
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(HttpErrorKind::Builder, "cannot create a transfer");
    // Only borrowed: the local unique_ptr owns the handle, so this pointer is valid just for the
    // length of run().
    easy_ = easy.get();

    std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
      // curl_slist_append returns the head of the list, usually the one passed in, or null on
      // failure. Ownership is released before the reset because resetting to the same pointer
      // would free the list still in use; on failure the old list is left as it was.
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next != nullptr) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    bool has_user_agent = false;
    for (const auto& [name, value] : request_.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
      // Remembered so that a User-Agent given with the request wins over the one in the settings,
      // instead of both being sent.
      has_user_agent = has_user_agent || ascii_iequals(name, "User-Agent");
    }
    if (!has_user_agent && !settings_.user_agent.empty())
      add_header("User-Agent: " + settings_.user_agent);
    // A name with nothing after the colon removes curl's own header, so larger uploads do not
    // pause for a 100 Continue reply.
    add_header("Expect:");

    const std::string target = url->serialize(true);
    curl_easy_setopt(easy_, CURLOPT_URL, target.c_str());
    // Transfers can run on pool threads, where curl must not use signals for its timeouts.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // The scheme test above covers only the first URL; this applies the same limit to redirect
    // targets.
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(settings_.max_redirects));
    // A timeout of zero or less sets no limit on the whole transfer. A positive one covers
    // everything, redirects and body included.
    if (settings_.timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
    }
    // Exactly the configured proxy or none: an empty CURLOPT_PROXY also keeps
    // curl from reading http_proxy and friends from the environment.
    std::string proxy_url, proxy_user, proxy_password;
    if (settings_.proxy) {
      Url proxy = *settings_.proxy;
      // Credentials are taken out of the proxy URL and passed separately in decoded form, so
      // "p%40ss" is sent as "p@ss".
      proxy_user = percent_decode(proxy.username());
      proxy_password = percent_decode(proxy.password());
      proxy.set_username("");
      proxy.set_password("");
      // curl's own default proxy port is 1080 whatever the scheme; say the port.
      if (!proxy.port() && proxy.port_or_known_default()) {
        // For an http proxy on host h with no port this yields h:80, where curl alone would try
        // 1080.
        proxy_url = proxy.scheme() + "://" + proxy.host_str().value_or("") + ":" +
                    std::to_string(*proxy.port_or_known_default());
      } else {
        proxy_url = proxy.serialize(true);
        while (!proxy_url.empty() && proxy_url.back() == '/') proxy_url.pop_back();
      }
      curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_url.c_str());
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
      if (!proxy_user.empty() || !proxy_password.empty()) {
        curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy_user.c_str());
        curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy_password.c_str());
      }
    } else {
      curl_easy_setopt(easy_, CURLOPT_PROXY, "");
      // The asterisk exempts all hosts from proxying.
      curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name, in addition to the chain check
    // above.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings_.ca_file) curl_easy_setopt(easy_, CURLOPT_CAINFO, settings_.ca_file->c_str());
    // With an HTTPS target behind a proxy, the proxy's reply to CONNECT would otherwise reach
    // on_header and be taken for the final response head.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
    if (request_.method == "HEAD") {
      // Tells curl not to expect a body; merely naming the method HEAD would leave it waiting for
      // one.
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (request_.method == "POST") {
      // The explicit size lets the body contain NUL bytes or be empty. curl keeps only the pointer
      // set next, so the request must stay unchanged until the transfer ends. Unless the request
      // brings its own Content-Type, curl labels the body as form data.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
    } else if (request_.method != "GET") {
      // Replaces just the method name; a body is attached only when there is one, so a DELETE
      // without content sends none.
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
      if (!request_.body.empty()) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request_.body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
      }
    }
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Cleared so that finish can tell whether curl wrote a detailed message.
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);

    bool cancelled = false;
    const CURLcode code = perform(cancelled);
    // Tested before the code, because a cancelled transfer leaves the code at CURLE_OK and would
    // look like a success.
    if (cancelled) return fail(HttpErrorKind::Cancelled, "request cancelled");
    return finish(code);
  }

 private:
  // Why a callback refused bytes. To curl these cases all look like the same write error, so the
  // reason is kept separately.
  enum class Stop { None, AfterHead, BodyTooLarge, DeclaredTooLarge, ChunkRefused };

  // Drives the transfer through a multi handle so a cancel can wake it at once.
  CURLcode perform(bool& cancelled) {
    // Holding a shared pointer keeps the mutex and flag alive for the whole transfer.
    const std::shared_ptr<HttpCancel::State> cancel =
        receive_.cancel ? receive_.cancel->state() : nullptr;
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi.get(), easy_);
    auto is_cancelled = [&] {
      if (!cancel) return false;
      std::lock_guard lk(cancel->mutex);
      return cancel->cancelled;
    };
    // The handle is published before the flag is first tested. A cancel that came earlier is
    // caught by the test, and one that comes later finds the handle and wakes the poll, so neither
    // is lost.
    if (cancel) {
      std::lock_guard lk(cancel->mutex);
      cancel->multi = multi.get();
    }
    CURLcode code = CURLE_OK;
    for (;;) {
      if (is_cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      bool done = false;
      int left = 0;
      // A finished transfer is reported only through this queue. The result is copied out at once
      // because the message does not survive removing the handle.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (mc != CURLM_OK) {
        code = CURLE_RECV_ERROR;
        std::snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
        break;
      }
      // Sleeps until there is socket activity, a wakeup or a curl timer, for at most 1000 ms,
      // after which the loop tests the cancel flag again.
      mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        code = CURLE_RECV_ERROR;
        std::snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
        break;
      }
    }
    // Withdraws the handle before it is destroyed on return; after this a cancel only sets the
    // flag.
    if (cancel) {
      std::lock_guard lk(cancel->mutex);
      cancel->multi = nullptr;
    }
    // The easy handle outlives the multi handle, which goes away when this function returns, so
    // the two must be separated first.
    curl_multi_remove_handle(multi.get(), easy_);
    return code;
  }

  // Maps curl's result and the stop reason to a response or an error. A write error counts as
  // deliberate only when stop_ is set; otherwise it falls through to the ordinary failure path.
  HttpClient::Result finish(CURLcode code) {
    if (code == CURLE_WRITE_ERROR && stop_ != Stop::None) {
      switch (stop_) {
        // Stopping after the head is a success: the caller wanted no body, or on_head ended the
        // exchange.
        case Stop::AfterHead:
          return std::move(response_);
        // This reason is set only after testing that a limit exists, so reading the limit here is
        // valid.
        case Stop::BodyTooLarge: {
          auto e = make_failure(
              HttpErrorKind::BodyTooLarge,
              "response body larger than " + std::to_string(*receive_.max_body_bytes) + " bytes");
          return std::unexpected(std::move(e));
        }
        case Stop::DeclaredTooLarge: {
          auto e = make_failure(
              HttpErrorKind::BodyTooLarge,
              "declared body length " + std::to_string(*response_.head.content_length) +
                  " larger than " + std::to_string(*receive_.max_body_bytes) + " bytes");
          e.declared_length = response_.head.content_length;
          return std::unexpected(std::move(e));
        }
        case Stop::ChunkRefused:
          return std::unexpected(
              make_failure(HttpErrorKind::Cancelled, "transfer aborted by the receiver"));
        case Stop::None:
          break;
      }
    }
    if (code == CURLE_OK) {
      // Success from curl is not enough: if no final head was accepted, the response would have no
      // status to show.
      if (!head_done_)
        return std::unexpected(make_failure(HttpErrorKind::Transport, "no response"));
      response_.body_read = reading_body_;
      return std::move(response_);
    }
    // Failures without a more specific kind, such as TLS errors, stay Transport.
    HttpErrorKind kind = HttpErrorKind::Transport;
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        kind = HttpErrorKind::Timeout;
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        kind = HttpErrorKind::TooManyRedirects;
        break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        kind = HttpErrorKind::Connect;
        break;
      default:
        break;
    }
    std::string message =
        errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
    // libcurl's own account of the failure, under the HTTP client's area.
    log::warn(log_policy::kHttpClientTarget, "curl:transfer-failed",
              {{"code", std::to_string(static_cast<int>(code))},
               {"error", message},
               {"url", summarize_url_for_log(error_url_)}});
    return std::unexpected(make_failure(kind, std::move(message)));
  }

  // Stamps each failure with how far the exchange got; head_received is what later selects the
  // wording in text().
  HttpError make_failure(HttpErrorKind kind, std::string message) const {
    HttpError e = make_error(kind, std::move(message), error_url_);
    e.head_received = head_done_;
    e.body_bytes = received_;
    return e;
  }

  std::unexpected<HttpError> fail(HttpErrorKind kind, std::string message) const {
    return std::unexpected(make_failure(kind, std::move(message)));
  }

  // Called once per header line of every response (redirects and 1xx included).
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t len = size * count;
    // Returning a count other than the one offered makes curl abort with a write error, which
    // finish then interprets.
    return self->header_line(std::string_view(data, len)) ? len : 0;
  }

  bool header_line(std::string_view line) {
    if (head_done_) return true;  // trailers
    // A status line starts a new head, so whatever an earlier redirect or interim response left
    // behind is dropped here.
    if (line.starts_with("HTTP/")) {
      status_ = 0;
      headers_.clear();
      const auto space = line.find(' ');
      // In "HTTP/1.1 200 OK" the space is at index 8 and the digits are 9 to 11, so at least 12
      // characters are needed. A shorter line leaves the status at 0.
      if (space != std::string_view::npos && line.size() >= space + 4) {
        unsigned s = 0;
        auto digits = line.substr(space + 1, 3);
        std::from_chars(digits.data(), digits.data() + digits.size(), s);
        status_ = s;
      }
      return true;
    }
    // The blank line ends a head; whether it was the final one is decided in head_complete.
    if (line == "\r\n" || line == "\n") return head_complete();
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
      // Obsolete line folding (RFC 9112 5.2): one space in its place.
      headers_.back().second += " ";
      headers_.back().second += trim_ows(line);
      return true;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    headers_.emplace_back(std::string(line.substr(0, colon)),
                          std::string(trim_ows(line.substr(colon + 1))));
    return true;
  }

  // Returns true to let curl go on and false to stop it. Interim and followed-redirect heads
  // return early without setting head_done_, so the next status line starts over.
  bool head_complete() {
    if (status_ >= 100 && status_ <= 199) return true;
    const auto has_location = std::ranges::any_of(
        headers_, [](const auto& h) { return ascii_iequals(h.first, "Location"); });
    // A 302 with a Location is passed over when redirects are followed. Without a Location, or
    // with following turned off, it is the final response and goes to the caller.
    if (settings_.follow_redirects && is_followed_redirect(status_) && has_location) return true;

    head_done_ = true;
    auto& head = response_.head;
    head.status = status_;
    head.headers = std::move(headers_);
    char* effective = nullptr;
    // The address after any redirects. The string belongs to the easy handle, so it is copied into
    // the head.
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) {
      auto parsed = Url::parse(effective);
      head.url = parsed ? parsed->href() : std::string(effective);
    }
    // With a Transfer-Encoding the framing of the body comes from that header, and a
    // Content-Length beside it must not be trusted as the size.
    if (!head.header("Transfer-Encoding")) {
      if (auto cl = head.header("Content-Length")) head.content_length = parse_length(*cl);
    }
    // The caller's hook is asked first, with status, headers, URL and length already filled in;
    // the body mode and the size limit apply only if it lets the exchange continue.
    if (receive_.on_head && receive_.on_head(head) == HeadDecision::Stop) {
      stop_ = Stop::AfterHead;
      return false;
    }
    if (receive_.body == BodyMode::Never ||
        (receive_.body == BodyMode::OnSuccess && !head.is_success())) {
      stop_ = Stop::AfterHead;
      return false;
    }
    // Refuses an oversized body before reading it. A length equal to the limit passes: with a
    // limit of 100, 100 is read and 101 is refused.
    if (receive_.max_body_bytes && head.content_length &&
        *head.content_length > *receive_.max_body_bytes) {
      stop_ = Stop::DeclaredTooLarge;
      return false;
    }
    reading_body_ = true;
    return true;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t len = size * count;
    return self->body_chunk(std::string_view(data, len)) ? len : 0;
  }

  bool body_chunk(std::string_view chunk) {
    // Bodies of followed redirects arrive here too and are swallowed, since reading begins only
    // after the final head.
    if (!reading_body_) return true;
    // Counted before the test, so the error's body_bytes includes the chunk that went over: with a
    // limit of 10 and two chunks of 6, it reports 12. This also catches bodies that declared no
    // length.
    received_ += chunk.size();
    if (receive_.max_body_bytes && received_ > *receive_.max_body_bytes) {
      stop_ = Stop::BodyTooLarge;
      return false;
    }
    // With a chunk receiver the data goes there alone and response_.body stays empty.
    if (receive_.on_chunk) {
      if (!receive_.on_chunk(chunk)) {
        stop_ = Stop::ChunkRefused;
        return false;
      }
      return true;
    }
    response_.body.append(chunk);
    return true;
  }

  const HttpClientBuilder& settings_;
  const HttpRequest& request_;
  const HttpReceive& receive_;
  CURL* easy_ = nullptr;
  // curl writes here during the transfer, so the buffer must live as long as the easy handle does.
  char errbuf_[CURL_ERROR_SIZE + 1] = {};
  std::string error_url_;
  HttpResponse response_;
  unsigned status_ = 0;
  // Collects the head being read, and moves into the response once that head proves to be final.
  HeaderList headers_;
  bool head_done_ = false;
  bool reading_body_ = false;
  Stop stop_ = Stop::None;
  std::uint64_t received_ = 0;
};

}  // namespace

// Blocks until the exchange is over. Every call has its own Transfer, so calls on one client share
// only the immutable settings.
HttpClient::Result HttpClient::send(const HttpRequest& request, const HttpReceive& receive) const {
  return Transfer(*settings_, request, receive).run();
}

awaitable<HttpClient::Result> HttpClient::send_async(Runtime& runtime, HttpRequest request,
                                                     HttpReceive receive) const {
  // Makes sure there is a token for the coroutine's cancellation to trigger. A token supplied by
  // the caller is kept, and then either route stops the transfer.
  if (!receive.cancel) receive.cancel = HttpCancel();
  auto pool = runtime.blocking_pool().get_executor();
  // Copies the client and moves in the request and options, so the job does not depend on the
  // caller's objects staying alive.
  auto initiate = [client = *this, pool, request = std::move(request),
                   receive = std::move(receive)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The slot gets its own copy of the token because receive is moved into the pool job right
      // after.
      slot.assign([cancel = *receive.cancel](asio::cancellation_type) { cancel.cancel(); });
    }
    auto ex = asio::get_associated_executor(handler);
    // The work guard keeps the handler's executor from running out of work while the exchange is
    // on the pool, so there is still a context to resume on.
    asio::post(pool, [client = std::move(client), request = std::move(request),
                      receive = std::move(receive), handler = std::move(handler),
                      work = asio::make_work_guard(ex)]() mutable {
      Result result = client.send(request, receive);
      auto target = work.get_executor();
      // Returns to the handler's own executor, so the awaiting coroutine does not resume on a pool
      // thread.
      asio::dispatch(target, [handler = std::move(handler), result = std::move(result)]() mutable {
        auto s = asio::get_associated_cancellation_slot(handler);
        // The slot is emptied before the handler runs, so a later cancellation cannot reach the
        // token of a finished exchange. It is done here because slots are not thread-safe and
        // belong to that executor.
        if (s.is_connected()) s.clear();
        std::move(handler)(std::move(result));
      });
    });
  };
  // Not a coroutine itself: g++ 12 mishandles the temporaries of a co_await
  // on an initiation (double destruction).
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(std::move(initiate),
                                                                           asio::use_awaitable);
}

}  // namespace kestrune::net
