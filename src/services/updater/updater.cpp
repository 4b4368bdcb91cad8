/*
 * Turns a channel's manifest into a verified package on disk and swaps it in for an existing file.
 * Control runs from the settings to an Updater, whose check fetches and reads the manifest into an
 * UpdateDescriptor; download_package needs only that descriptor, which carries key, proxy, limits
 * and directory along, and install_package takes the PackageFile that came out. Both fetches share
 * one client builder and the https checks before and after redirects. A PackageFile owns its
 * temporary file, so a refusal on the way deletes it by dropping the last owner. Installing checks
 * no signature itself, so the package must come from download_package.
 */
#include "services/updater/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/url.h"
#include "services/config/files.h"
#include "services/updater/minisign.h"

#ifndef KESTRUNE_UPDATE_BASE_URL
#define KESTRUNE_UPDATE_BASE_URL ""
#endif
#ifndef KESTRUNE_UPDATE_PUBKEY
#define KESTRUNE_UPDATE_PUBKEY ""
#endif
#ifndef KESTRUNE_VERSION
// Has to stay a string literal, because make_client joins it to the user agent by literal
// concatenation.
#define KESTRUNE_VERSION "0.0.0"
#endif

namespace kestrune::updater {

namespace fs = std::filesystem;

namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(30);
// 1 MiB (1,048,576 bytes); a manifest is held in memory as a whole, unlike a package, which
// streams to disk.
constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
constexpr unsigned kMaxUpdateRedirects = 5;

// Fixed when the program is compiled, so a 32-bit x86 build on a 64-bit machine still asks for
// i686. With "unknown" the update goes on only if the manifest has an entry of that name.
constexpr std::string_view target_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// --- dates ---------------------------------------------------------------------------

bool take_number(std::string_view& s, std::size_t digits, int& out) {
  // Digits are checked before anything is consumed, so on failure both the text and `out` stay as
  // they were. A sign or a blank is no digit and fails, which from_chars alone would not ensure
  // for a minus.
  if (s.size() < digits) return false;
  for (std::size_t i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data(), s.data() + digits, out);
  s.remove_prefix(digits);
  return true;
}

// Consumes one character if it is among `allowed`; otherwise the text is left in place, which lets
// callers probe for optional parts such as the fraction.
bool take_char(std::string_view& s, std::string_view allowed) {
  if (s.empty() || allowed.find(s.front()) == std::string_view::npos) return false;
  s.remove_prefix(1);
  return true;
}

// --- HTTP ------------------------------------------------------------------------------

Result<net::HttpClient> make_client(const std::optional<std::string>& proxy,
                                    const std::optional<std::string>& ca_file,
                                    std::chrono::milliseconds timeout) {
  // Shared by the manifest check and the package download, which differ only in the timeout they
  // pass.
  net::HttpClientBuilder builder;
  builder.timeout = timeout;
  builder.max_redirects = kMaxUpdateRedirects;
  builder.user_agent = "Kestrune/" KESTRUNE_VERSION;
  builder.ca_file = ca_file;
  // An absent and an empty proxy text mean the same: none is set on the builder. The text is
  // parsed again here because the descriptor carries the proxy as a string.
  if (proxy && !proxy->empty()) {
    auto url = net::Url::parse(*proxy);
    if (!url)
      return fail(
          AppError::updater("Invalid update proxy config: " + net::url_error_text(url.error())));
    builder.proxy = *url;
  }
  auto client = builder.build();
  if (!client) return fail(AppError::updater(client.error().text()));
  return *client;
}

// Compares exact names, so a scheme outside this list is refused even when the URL itself parses.
bool is_supported_proxy_scheme(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == s) return true;
  }
  return false;
}

// `what` only fills the message. A URL that does not parse fails with the parser's own text,
// before the scheme is looked at.
Result<void> require_https(std::string_view url_text, std::string_view what) {
  auto url = net::Url::parse(url_text);
  if (!url) return fail(AppError::updater(net::url_error_text(url.error())));
  if (url->scheme() != "https") {
    return fail(AppError::updater(fmt::format("The {} URL must use https", what)));
  }
  return {};
}

// The URL a redirect led to must still be https.
Result<void> require_https_after_redirects(std::string_view final_url, std::string_view what) {
  // Either failure of require_https is reported as a bad redirect, since the starting URL had
  // already passed the same check.
  if (auto https = require_https(final_url, what); !https) {
    return fail(AppError::updater(
        fmt::format("The {} was redirected to a URL that does not use https", what)));
  }
  return {};
}

// The signature is bound to the offer: its trusted comment (signed with the
// package) must name the offered version and the package's file name, as
// "version:<version>" and "file:<name>" among its words. Otherwise an old
// signed package could be offered under a newer version.
Result<void> require_bound_comment(std::string_view comment, const UpdateDescriptor& descriptor) {
  // Stays empty when the download URL does not parse or its path ends in a slash; file_named can
  // then never become true and the package is refused.
  std::string file;
  if (auto url = net::Url::parse(descriptor.download_url)) {
    const std::string path = url->pathname();
    // Takes what follows the last slash: in "/dl/app.AppImage" rfind gives 3, so the name starts
    // at 4 and is "app.AppImage". Without a slash, npos + 1 wraps to 0 and the whole path is the
    // name.
    file = path.substr(path.rfind('/') + 1);
  }
  bool version_named = false;
  bool file_named = false;
  std::size_t start = 0;
  while (start < comment.size()) {
    // The last word has no blank after it; min turns npos into the comment's length, and start =
    // end + 1 then ends the loop. Two blanks in a row give an empty word, which matches nothing.
    const std::size_t end = std::min(comment.find_first_of(" \t", start), comment.size());
    const std::string_view word = comment.substr(start, end - start);
    // The prefix is 8 characters long and the rest must equal the offered version as text, not by
    // SemVer order. When a word of this kind is repeated, the last one decides; the same holds for
    // "file:".
    if (word.starts_with("version:")) version_named = word.substr(8) == descriptor.version;
    if (word.starts_with("file:")) file_named = !file.empty() && word.substr(5) == file;
    start = end + 1;
  }
  if (version_named && file_named) return {};
  return fail(AppError::updater(
      fmt::format("The signature's trusted comment does not name version {} and file {}",
                  descriptor.version, file.empty() ? std::string("(none)") : file)));
}

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace

UpdaterSettings default_updater_settings() {
  UpdaterSettings s;
  s.release_base_url = KESTRUNE_UPDATE_BASE_URL;
  s.pubkey = KESTRUNE_UPDATE_PUBKEY;
  s.current_version = KESTRUNE_VERSION;
  // The key looked up under the manifest's `platforms`, for example "linux-x86_64".
  s.target = "linux-" + std::string(target_arch());
  return s;
}

// Consumes the text from the left, so the order of the takes is the grammar. For example
// "2025-03-01T08:05:00.120Z" becomes "2025-03-01 8:05:00.12 +00:00:00": the hour loses its
// padding, the fraction its trailing zeros, and the offset gains seconds.
std::optional<std::string> format_update_date(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!take_number(s, 4, year) || !take_char(s, "-") || !take_number(s, 2, month) ||
      !take_char(s, "-") || !take_number(s, 2, day) || !take_char(s, "Tt ") ||
      !take_number(s, 2, hour) || !take_char(s, ":") || !take_number(s, 2, minute) ||
      !take_char(s, ":") || !take_number(s, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::string fraction;
  if (take_char(s, ".")) {
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      if (fraction.size() < 9) fraction += s.front();  // nanoseconds at most
      // Digits past the ninth are still consumed, though not kept; left in place they would be
      // taken for a malformed offset.
      s.remove_prefix(1);
    }
    // A point must be followed by at least one digit.
    if (fraction.empty()) return std::nullopt;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // The output always shows a fraction: both a missing one and ".000" end up as "0".
  if (fraction.empty()) fraction = "0";
  char sign = '+';
  int off_h = 0, off_m = 0;
  // The zone is mandatory: either Z, which keeps the +00:00 defaults, or a signed hh:mm offset.
  if (!take_char(s, "Zz")) {
    if (s.empty() || (s.front() != '+' && s.front() != '-')) return std::nullopt;
    sign = s.front();
    s.remove_prefix(1);
    if (!take_number(s, 2, off_h) || !take_char(s, ":") || !take_number(s, 2, off_m) ||
        off_h > 23 || off_m > 59) {
      return std::nullopt;
    }
  }
  // Anything left after the zone makes the whole text invalid.
  if (!s.empty()) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", year, month, day, hour,
                     minute, second, fraction, sign, off_h, off_m);
}

Result<std::optional<UpdateDescriptor>> read_manifest(std::string_view body,
                                                      const UpdaterSettings& settings) {
  // Exceptions are switched off, so malformed JSON comes back as a discarded value and is refused
  // below.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  auto bad = [](std::string_view why) {
    return fail(AppError::updater(fmt::format("Invalid update manifest: {}", why)));
  };
  if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON object");
  // Gives none both for a missing key and for a value that is not a string, so a numeric version
  // is reported as a missing field.
  auto text = [](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(doc, "version");
  if (!version) return bad("missing field `version`");
  // The selection compares by SemVer; only a version known to be no newer is
  // left out here.
  const auto remote = parse_semver(*version);
  const auto current = parse_semver(settings.current_version);
  // Equal versions compare as 0 and count as not newer. This comes before the platform lookup, so
  // a manifest without an entry for this target is no error when it offers nothing new.
  if (remote && current && compare_semver(*remote, *current) <= 0) {
    return std::optional<UpdateDescriptor>();
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return bad("missing field `platforms`");
  auto entry = platforms->find(settings.target);
  if (entry == platforms->end() || !entry->is_object()) {
    return fail(AppError::updater(
        fmt::format("the platform `{}` was not found in the update manifest", settings.target)));
  }
  UpdateDescriptor d;
  auto url = text(*entry, "url");
  auto signature = text(*entry, "signature");
  if (!url) return bad("missing field `url`");
  if (!signature) return bad("missing field `signature`");
  d.version = *version;
  d.current_version = settings.current_version;
  d.notes = text(doc, "notes");
  // A date that is absent or not a string is left out, but a string that is no valid date refuses
  // the whole manifest.
  if (auto date = text(doc, "pub_date")) {
    d.date = format_update_date(*date);
    if (!d.date) return bad("`pub_date` is not an RFC 3339 date");
  }
  // From here on the download's inputs are copied out of the settings, since download_package
  // receives the descriptor alone.
  d.download_url = *url;
  d.signature = *signature;
  d.pubkey = settings.pubkey;
  d.ca_file = settings.ca_file;
  d.download_dir = settings.download_dir;
  d.max_package_bytes = settings.max_package_bytes;
  return std::optional<UpdateDescriptor>(std::move(d));
}

Result<Updater> Updater::for_channel(const UpdaterSettings& settings, UpdateChannel channel,
                                     const std::optional<std::string>& proxy) {
  if (settings.pubkey.empty()) {
    return fail(AppError::updater("Kestrune update signing is not configured"));
  }
  Updater u;
  u.settings_ = settings;
  // The slash is added here, so the base URL is expected without one at its end.
  u.manifest_url_ = settings.release_base_url + "/" + std::string(manifest_name(channel));
  auto manifest = net::Url::parse(u.manifest_url_);
  if (!manifest) return fail(AppError::updater(net::url_error_text(manifest.error())));
  if (auto https = require_https(u.manifest_url_, "update endpoint"); !https) {
    return fail(https.error());
  }
  if (proxy && !proxy->empty()) {
    auto url = net::Url::parse(*proxy);
    if (!url) {
      return fail(
          AppError::updater("Invalid update proxy config: " + net::url_error_text(url.error())));
    }
    // Stricter than make_client, which only parses: an unusable scheme or a missing host is
    // refused here, before any request is made.
    if (!is_supported_proxy_scheme(url->scheme()) || !url->host_str() || url->host_str()->empty()) {
      return fail(AppError::updater(fmt::format(
          "unsupported update proxy `{}`: expected an http, https or socks URL with a host",
          url->scheme())));
    }
    u.proxy_ = *proxy;
  }
  return u;
}

awaitable<Result<std::optional<UpdateDescriptor>>> Updater::check(Runtime& runtime) const {
  auto client = make_client(proxy_, settings_.ca_file, kManifestTimeout);
  if (!client) co_return fail(client.error());
  net::HttpRequest request{.url = manifest_url_, .headers = {{"Accept", "application/json"}}};
  net::HttpReceive receive{.max_body_bytes = kMaxManifestBytes};
  auto res = co_await client->send_async(runtime, std::move(request), std::move(receive));
  if (!res) co_return fail(AppError::updater(res.error().text()));
  // Checked ahead of the status and the body, so nothing from a non-https final address is read as
  // a manifest.
  if (auto https = require_https_after_redirects(res->head.url, "update manifest"); !https) {
    co_return fail(https.error());
  }
  if (!res->head.is_success()) {
    co_return fail(
        AppError::updater(net::HttpError::from_status(res->head.status, res->head.url).text()));
  }
  auto descriptor = read_manifest(res->body, settings_);
  if (!descriptor) co_return fail(descriptor.error());
  // read_manifest sees only the settings, so the proxy is added here; without it the package
  // download would not use the proxy the check went through.
  if (*descriptor) (*descriptor)->proxy = proxy_;
  co_return std::move(*descriptor);
}

// --- package files ----------------------------------------------------------------------

Result<std::unique_ptr<PackageFile>> PackageFile::create(const fs::path& dir) {
  fs::path base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec)
      return fail(AppError::updater("no temporary directory for the update: " + ec.message()));
  }
  std::error_code ec;
  // The result is not looked at: if the directory could not be made, creating the file below fails
  // and reports it.
  fs::create_directories(base, ec);
  // The X's are overwritten in place with the unique suffix, so the string must be writable and is
  // read as the path only afterwards.
  std::string name = (base / "kestrune-update-XXXXXX").string();
  // mkstemp creates the file exclusively with mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail(AppError::updater(
        fmt::format("cannot create a file in {}: {}", base.string(), errno_text(errno))));
  }
  return std::unique_ptr<PackageFile>(new PackageFile(fs::path(name), fd));
}

PackageFile::~PackageFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

// A write may take fewer bytes than asked for, so the loop goes on with the rest. size_ grows by
// what was really written and is correct even after a failure midway.
Result<void> PackageFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write took nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return fail(AppError::updater("cannot write the downloaded package: " + errno_text(errno)));
    }
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> PackageFile::with_content(
    const std::function<Result<void>(std::span<const std::uint8_t>)>& use) const {
  // mmap refuses a length of zero, so an empty file is passed on as an empty span.
  if (size_ == 0) return use({});
  void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (map == MAP_FAILED) {
    return fail(AppError::updater("cannot read the downloaded package: " + errno_text(errno)));
  }
  auto result = use({static_cast<const std::uint8_t*>(map), static_cast<std::size_t>(size_)});
  ::munmap(map, size_);
  // The mapping is gone by now: `use` must not keep the span or let its result point into it.
  return result;
}

// --- downloading and installing -------------------------------------------------------

awaitable<Result<std::shared_ptr<const PackageFile>>> download_package(
    Runtime& runtime, const UpdateDescriptor& descriptor, ChunkFn on_chunk,
    const net::HttpCancel& cancel) {
  // The key is read before any byte is fetched: without a usable key nothing
  // downloaded could be trusted.
  auto key = parse_minisign_public_key(descriptor.pubkey);
  if (!key) co_return fail(key.error());
  if (auto https = require_https(descriptor.download_url, "update package"); !https) {
    co_return fail(https.error());
  }
  auto client = make_client(descriptor.proxy, descriptor.ca_file, std::chrono::milliseconds(0));
  if (!client) co_return fail(client.error());
  auto created = PackageFile::create(descriptor.download_dir);
  if (!created) co_return fail(created.error());
  std::shared_ptr<PackageFile> package = std::move(*created);

  // Held by shared_ptr because the callbacks keep them too and may live longer than this
  // coroutine's frame.
  auto announced = std::make_shared<std::optional<std::uint64_t>>();
  auto write_error = std::make_shared<std::optional<AppError>>();
  net::HttpReceive receive;
  // The client stops the transfer before a chunk that would pass the cap
  // reaches the file, and before the body when a declared length passes it.
  receive.max_body_bytes = descriptor.max_package_bytes;
  receive.cancel = cancel;
  receive.on_head = [announced](const net::HttpResponseHead& head) {
    *announced = head.content_length;
    return net::HeadDecision::Continue;
  };
  // Only this frame owns the file: the client's copy of the callback may
  // outlive the transfer, and a refused package must be gone by the answer.
  std::weak_ptr<PackageFile> sink = package;
  receive.on_chunk = [sink, announced, write_error, on_chunk](std::string_view chunk) {
    // Once the frame has let go of the file, a late chunk finds nothing to lock and stops the
    // transfer.
    const auto file = sink.lock();
    if (!file) return false;
    if (auto written = file->append(chunk); !written) {
      *write_error = written.error();
      return false;
    }
    if (on_chunk) on_chunk(chunk.size(), announced->value_or(0));
    return true;
  };
  net::HttpRequest request{.url = descriptor.download_url,
                           .headers = {{"Accept", "application/octet-stream"}}};
  auto res = co_await client->send_async(runtime, std::move(request), std::move(receive));
  // Comes before the look at `res`: a failed write stops the transfer, and its own error says more
  // than the client's.
  if (*write_error) co_return fail(**write_error);
  if (!res) co_return fail(AppError::updater(res.error().text()));
  if (auto https = require_https_after_redirects(res->head.url, "update package"); !https) {
    co_return fail(https.error());
  }
  // on_head continues whatever the status is, so an error status is turned down here; returning
  // releases the file.
  if (!res->head.is_success()) {
    co_return fail(
        AppError::updater(net::HttpError::from_status(res->head.status, res->head.url).text()));
  }
  // Catches a body that ended early before the costlier signature check. Without an announced
  // length the signature alone has to show it.
  if (*announced && **announced != package->size()) {
    co_return fail(AppError::updater(fmt::format(
        "the package has {} bytes, the server announced {}", package->size(), **announced)));
  }
  // The signature is checked first, because the comment may be relied on for version and file name
  // only once it is known to be signed.
  auto verified = package->with_content([&](std::span<const std::uint8_t> content) -> Result<void> {
    auto comment = verify_minisign(*key, descriptor.signature, content);
    if (!comment) return fail(comment.error());
    return require_bound_comment(*comment, descriptor);
  });
  if (!verified) co_return fail(verified.error());
  // Handed out as const, so holders can read the package but no longer append to what was
  // verified.
  co_return std::shared_ptr<const PackageFile>(std::move(package));
}

Result<void> install_package(const fs::path& target, const PackageFile& package) {
  std::error_code ec;
  // Symbolic links are followed first, so the rename replaces the real file and a link to it keeps
  // working.
  const fs::path resolved = fs::canonical(target, ec);
  if (ec)
    return fail(
        AppError::updater(fmt::format("cannot resolve {}: {}", target.string(), ec.message())));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    return fail(
        AppError::updater(fmt::format("cannot read {}: {}", resolved.string(), errno_text(errno))));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(AppError::updater(fmt::format("{} is not a regular file", resolved.string())));
  }
  // The content is copied into a new file beside the target instead of moving the package itself,
  // which stays owned by its PackageFile and may lie on another file system, where a rename would
  // fail.
  return package.with_content([&](std::span<const std::uint8_t> bytes) -> Result<void> {
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The mask drops the file-type bits and keeps the permissions with setuid, setgid and sticky:
    // 0100755 becomes 0755. An AppImage thereby stays executable although the package file has
    // mode 0600.
    auto replaced = config::replace_file_atomically(resolved, data, st.st_mode & 07777);
    if (replaced) return {};
    const std::string& why = replaced.error().message;
    switch (replaced.error().step) {
      case config::AtomicStep::Create:
        return fail(AppError::updater(
            fmt::format("cannot create a file in {}: {}", resolved.parent_path().string(), why)));
      case config::AtomicStep::Write:
        return fail(AppError::updater("cannot write the update: " + why));
      case config::AtomicStep::Sync:
        return fail(AppError::updater("cannot flush the update to disk: " + why));
      case config::AtomicStep::Chmod:
        return fail(AppError::updater("cannot set the update's mode: " + why));
      // Leaves the switch for the message below it, which names the target and not its directory.
      case config::AtomicStep::Rename:
        break;
    }
    return fail(AppError::updater(fmt::format("cannot replace {}: {}", resolved.string(), why)));
  });
}

}  // namespace kestrune::updater
