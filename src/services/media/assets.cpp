/*
 * Keeps media captures on disk and serves them over HTTP: a directory per capture id, with a file
 * per stream, a token file and a seal marker. Routes check the id and the caller's authority, then
 * run the file work on the blocking pool; create, upload, seal and delete hold one shared lock
 * meanwhile, reads do not. A capture is created, filled by chunks and sealed; the marker ends
 * uploads and deletion and opens the streams for reading. prepare_source_for_engine rewrites
 * capture URLs to carry the token, which the read route accepts in place of the extension's
 * authorization.
 */
#include "services/media/assets.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/app.h"
#include "net/static_file.h"
#include "net/url.h"
#include "services/config/preferences.h"
#include "services/config/store.h"
#include "services/http_routes/access.h"
#include "services/media/records.h"
#include "services/media/runtime.h"
#include "services/tasks/task_service.h"
#include "shell/shell.h"

namespace kestrune::media {

namespace fs = std::filesystem;
using net::HttpServerResponse;

namespace {

constexpr std::size_t kTokenBytes = 32;
// Each byte becomes two hex digits, so 32 random bytes make a token of 64 characters.
constexpr std::size_t kTokenHexLength = kTokenBytes * 2;
// Larger than a token on purpose: an overlong file reads as more than 64 bytes and is refused,
// instead of being cut to a length that looks right.
constexpr std::size_t kMaxTokenFileBytes = 256;

// --- route pieces ---

HttpServerResponse json_reply(const nlohmann::json& body) {
  return http_api::json_response(200, body.dump());
}

HttpServerResponse bad_id() {
  return http_api::text_response(400, "Invalid capture id");
}
HttpServerResponse bad_stream() {
  return http_api::text_response(400, "Invalid stream index");
}

// A blocking step that threw counts as an I/O failure of that step.
// `fn` lives in the caller's frame; only pointers cross to the pool and into
// the co_await expressions (g++ 12 destroys temporaries there twice).
template <class T, class F>
awaitable<MediaResult<T>> on_pool(Runtime& runtime, F* fn) {
  // Callers must await this call while the object behind `fn` and whatever it captured by
  // reference are alive; here they are locals of the awaiting coroutine.
  F* work = fn;
  // An optional, so that the result can be built in either branch without a default value for T.
  std::optional<MediaResult<T>> out;
  try {
    out.emplace(co_await runtime.run_blocking([work] { return (*work)(); }));
  } catch (const std::exception&) {
    out.emplace(std::unexpected(MediaErrorCode::Unavailable));
  }
  co_return std::move(*out);
}

// --- file-system steps (blocking) ---

bool is_directory_no_follow(const fs::path& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link to a directory does not count as one.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  // A dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// A directory only its owner may enter: made 0700, or tightened when it exists.
bool make_private_directory(const fs::path& path) {
  // Creating first and asking afterwards leaves no gap between a check and the mkdir.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // EEXIST also comes back for a file or a symbolic link of that name; neither is accepted as the
  // directory.
  if (errno != EEXIST || !is_directory_no_follow(path)) return false;
  return ::chmod(path.c_str(), 0700) == 0;
}

std::optional<std::string> read_token(const fs::path& dir) {
  const int fd = ::open((dir / kServingTokenName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::array<char, kMaxTokenFileBytes> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  // The length must be exact: a token followed by a newline has 65 bytes and counts as damaged.
  // Whether the characters are hex digits is not checked here.
  if (n != static_cast<ssize_t>(kTokenHexLength)) return std::nullopt;
  return std::string(buffer.data(), kTokenHexLength);
}

// The capture's serving token, made when missing (0600, never replaced).
bool ensure_token(const fs::path& dir) {
  // A readable token is kept, so URLs already given to the engine go on working when the same
  // capture is created again.
  if (read_token(dir)) return true;
  std::array<unsigned char, kTokenBytes> raw{};
  randombytes_buf(raw.data(), raw.size());
  // One character more than the token, for the terminating null that sodium_bin2hex writes; it
  // does not go into the file.
  std::array<char, kTokenHexLength + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  const fs::path path = dir / kServingTokenName;
  ::unlink(path.c_str());  // a damaged token file is replaced
  // O_EXCL makes the open fail if something appears under the name again after the unlink.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, hex.data(), kTokenHexLength) == static_cast<ssize_t>(kTokenHexLength) &&
      ::fsync(fd) == 0;
  ::close(fd);
  // A short write returns false and leaves a file of the wrong length, which the next call
  // replaces.
  return written;
}

// Open captures: directories named by a canonical id without a marker.
std::size_t count_open_captures(const fs::path& root) {
  std::size_t open = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto id = Uuid::parse(name);
    // Names are compared with the canonical spelling that capture_directory uses, so a directory
    // whose name parses as an id but is written differently is not counted.
    if (!id || id->to_string() != name || !is_directory_no_follow(it->path())) continue;
    // Sealed captures do not use up the limit.
    if (!exists_no_follow(it->path() / kSealMarkerName)) ++open;
  }
  return open;
}

MediaResult<void> create_blocking(const fs::path& root, const fs::path& dir, std::size_t max_open) {
  // Creating a capture again succeeds, open or sealed, and is not held against the limit, so a
  // client may repeat the request. It also makes a missing token anew.
  if (is_directory_no_follow(dir)) {
    if (!ensure_token(dir)) return std::unexpected(MediaErrorCode::Unavailable);
    return {};
  }
  std::error_code ec;
  // Parents get the default permissions; only the capture root and the capture itself are made
  // private.
  fs::create_directories(root.parent_path(), ec);
  if (ec || !make_private_directory(root)) return std::unexpected(MediaErrorCode::Unavailable);
  // Counted before the new directory exists: with a limit of 2 and two open captures, the third is
  // refused.
  if (count_open_captures(root) >= max_open) return std::unexpected(MediaErrorCode::Unavailable);
  if (!make_private_directory(dir) || !ensure_token(dir)) {
    return std::unexpected(MediaErrorCode::Unavailable);
  }
  return {};
}

std::uint64_t stored_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  // Only regular files named by a stream index count; the token and the marker do not add to the
  // size, and a missing stream adds nothing.
  for (unsigned index = 0; index < kCaptureStreamCount; ++index) {
    struct stat st {};
    if (::lstat((dir / std::to_string(index)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// Passed to the pool by value, so the blocking step needs neither the app nor the store.
struct ChunkLimits {
  std::uint64_t capture_max_bytes = kDefaultCaptureMaxBytes;
  std::uint64_t free_space_reserve = kCaptureFreeSpaceReserve;
};

// Closes the file on each of the many early returns of upload_blocking. It cannot be copied,
// because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Steps 5 to 13 of a chunk upload; the caller holds the capture lock.
MediaResult<void> upload_blocking(const fs::path& dir, unsigned stream, std::uint64_t offset,
                                  std::string_view chunk, ChunkLimits limits) {
  using enum MediaErrorCode;
  // An upload does not create its capture: without the directory the answer is Conflict, the same
  // as for a sealed one.
  if (!is_directory_no_follow(dir)) return std::unexpected(Conflict);
  if (exists_no_follow(dir / kSealMarkerName)) return std::unexpected(Conflict);

  // Opened for reading too, since stored bytes are compared with the chunk. The first chunk
  // creates the file, and a refusal further down can leave it empty; seal_blocking skips such
  // files.
  const Descriptor file(::open((dir / std::to_string(stream)).c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return std::unexpected(Unavailable);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(Unavailable);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (offset > length) return std::unexpected(Conflict);  // a gap

  // What is stored already must equal the chunk's start, byte for byte.
  const std::size_t overlap =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - offset));
  // With 100 bytes stored, a chunk of 64 at offset 60 overlaps by 40. Those 40 must match, and the
  // other 24 are written at position 100.
  if (overlap > 0) {
    std::string stored(overlap, '\0');
    std::size_t got = 0;
    // pread may return less than asked for, hence the loop. A result of 0 means the file ended
    // before the length measured above.
    while (got < overlap) {
      const ssize_t n =
          ::pread(file.get(), stored.data() + got, overlap - got, static_cast<off_t>(offset + got));
      if (n <= 0) return std::unexpected(Unavailable);
      got += static_cast<std::size_t>(n);
    }
    if (stored != chunk.substr(0, overlap)) return std::unexpected(Conflict);
  }
  // The whole chunk is there already, as when a client resends after losing the reply; that counts
  // as success.
  if (chunk.size() == overlap) return {};

  // The capture's size limit and the reserve of free space on the volume.
  const std::uint64_t growth = chunk.size() - overlap;
  // The sum covers all streams of the capture and adds only the new bytes, so a resent part is not
  // counted twice.
  if (stored_bytes(dir) + growth > limits.capture_max_bytes) {
    return std::unexpected(UnsupportedSource);
  }
  struct statvfs volume {};
  if (::fstatvfs(file.get(), &volume) != 0) return std::unexpected(Unavailable);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  const std::uint64_t free_bytes =
      static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
  // The first test keeps the unsigned subtraction in the second from wrapping round when less is
  // free than the chunk needs.
  if (free_bytes < growth || free_bytes - growth < limits.free_space_reserve) {
    return std::unexpected(Unavailable);
  }

  // Writing starts at the stored length, not at the offset, so compared bytes are not written
  // again. If a write fails halfway, the part that got through stays and meets the resent chunk as
  // overlap.
  std::string_view rest = chunk.substr(overlap);
  std::uint64_t position = length;
  while (!rest.empty()) {
    const ssize_t n = ::pwrite(file.get(), rest.data(), rest.size(), static_cast<off_t>(position));
    if (n <= 0) return std::unexpected(Unavailable);
    rest.remove_prefix(static_cast<std::size_t>(n));
    position += static_cast<std::uint64_t>(n);
  }
  // An acknowledged offset must survive a crash: the data reaches the disk first.
  if (::fdatasync(file.get()) != 0) return std::unexpected(Unavailable);
  return {};
}

struct SealedStream {
  unsigned stream;
  std::uint64_t size;
};

// Lists the streams first and writes the marker last, so a capture without data stays open.
MediaResult<std::vector<SealedStream>> seal_blocking(const fs::path& dir) {
  std::vector<SealedStream> streams;
  for (unsigned index = 0; index < kCaptureStreamCount; ++index) {
    struct stat st {};
    if (::lstat((dir / std::to_string(index)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // An empty stream is left out, and the indexes may have gaps: with data in 0 and 2 only, those
    // two are listed.
    if (st.st_size == 0) continue;
    streams.push_back({index, static_cast<std::uint64_t>(st.st_size)});
  }
  if (streams.empty()) return std::unexpected(MediaErrorCode::UnsupportedSource);
  const fs::path marker = dir / kSealMarkerName;
  // Without O_EXCL, sealing twice works: the marker is rewritten and the same list comes back, as
  // uploads have been refused since the first seal.
  const int fd =
      ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(MediaErrorCode::Unavailable);
  const bool written = ::write(fd, kSealMarkerContent.data(), kSealMarkerContent.size()) ==
                       static_cast<ssize_t>(kSealMarkerContent.size());
  ::close(fd);
  if (!written) return std::unexpected(MediaErrorCode::Unavailable);
  return streams;
}

MediaResult<void> delete_blocking(const fs::path& dir) {
  // The marker is looked at first, so a sealed capture is left untouched.
  if (exists_no_follow(dir / kSealMarkerName)) return std::unexpected(MediaErrorCode::Conflict);
  // An absent capture counts as deleted, which lets a client repeat the request.
  if (!exists_no_follow(dir)) return {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(MediaErrorCode::Unavailable);
  return {};
}

// --- request checks ---

// "x-upload-offset": optional "+", then decimal digits, fitting 64 bits.
std::optional<std::uint64_t> parse_upload_offset(const std::string* header) {
  if (header == nullptr || !http_api::is_printable_header_value(*header)) return std::nullopt;
  std::string_view text = *header;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so the value cannot overflow. After 1844674407370955161 a
    // digit 5 still fits and gives the 64-bit maximum; a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "<64 lower-case hex digits>-<stream index>": the engine's form of a stream segment.
struct TokenSegment {
  std::string token;
  std::uint8_t stream = 0;
};

std::optional<TokenSegment> parse_token_segment(std::string_view segment) {
  // The size test comes first, so the index is in range and at least one character follows the
  // dash.
  if (segment.size() <= kTokenHexLength + 1 || segment[kTokenHexLength] != '-') return std::nullopt;
  const std::string_view token = segment.substr(0, kTokenHexLength);
  if (!std::all_of(token.begin(), token.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  // Any index up to 255 passes here; serve_stream turns one beyond the stream count into NotFound.
  const auto stream = parse_stream_index(segment.substr(kTokenHexLength + 1));
  if (!stream) return std::nullopt;
  return TokenSegment{std::string(token), *stream};
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // sodium_memcmp needs equal sizes, so the lengths are compared first. Its running time does not
  // depend on where the tokens differ.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

ChunkLimits chunk_limits(App& app) {
  // Starts from the defaults, so each early return below still hands back usable limits.
  ChunkLimits limits;
  if (const auto* state = app.state<CaptureLimits>()) {
    limits.free_space_reserve = state->free_space_reserve;
  }
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) return limits;
  const auto preferences = config::preferences_store(**store);
  if (!preferences || !preferences->is_object()) return limits;
  const auto it = preferences->find(std::string(kCaptureMaxBytesKey));
  // A positive whole number; anything else keeps the default.
  if (it != preferences->end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
    // The signed test above has ruled out negative numbers, which would turn huge when read as
    // unsigned.
    limits.capture_max_bytes = it->get<std::uint64_t>();
  }
  return limits;
}

// The engine must offer the media extension with captured inputs.
awaitable<MediaResult<void>> check_capture_engine(tasks::TaskServiceState& tasks) {
  using enum MediaErrorCode;
  // Two kinds of failure are kept apart: Unavailable when the engine gives no usable answer,
  // IntegrationUnavailable when it answers but lacks something needed.
  auto version = co_await tasks::get_version(tasks);
  if (!version || !version->is_object()) co_return std::unexpected(Unavailable);
  auto has_all = [](const nlohmann::json& list, std::initializer_list<std::string_view> wanted) {
    return std::all_of(wanted.begin(), wanted.end(), [&list](std::string_view name) {
      return std::any_of(list.begin(), list.end(), [name](const nlohmann::json& item) {
        return item.is_string() && item.get_ref<const std::string&>() == name;
      });
    });
  };
  const auto features = version->find("mediaFeatures");
  if (features == version->end() || !features->is_array()) co_return std::unexpected(Unavailable);
  if (!has_all(*features,
               {"request-contexts", "stable-track-ids", "structured-errors", "captured-inputs"})) {
    co_return std::unexpected(IntegrationUnavailable);
  }
  const auto enabled = version->find("enabledFeatures");
  if (enabled == version->end() || !enabled->is_array()) co_return std::unexpected(Unavailable);
  if (!has_all(*enabled, {"HLS/DASH"})) co_return std::unexpected(IntegrationUnavailable);
  auto methods = co_await tasks::list_methods(tasks);
  if (!methods) co_return std::unexpected(Unavailable);
  // A matching feature list is not enough; both methods must be listed as callable too.
  for (std::string_view method : {"aria2.finishMedia", "aria2.retryMedia"}) {
    if (std::find(methods->begin(), methods->end(), method) == methods->end()) {
      co_return std::unexpected(IntegrationUnavailable);
    }
  }
  co_return MediaResult<void>{};
}

awaitable<HttpServerResponse> serve_stream(App& app, const net::HttpServerRequest& request,
                                           fs::path dir, unsigned stream) {
  if (stream >= kCaptureStreamCount) co_return media_error_response(MediaErrorCode::NotFound);
  using Served = std::expected<HttpServerResponse, std::string>;
  const net::HttpServerRequest* req = &request;
  // `dir` is a by-value parameter and so lives in this coroutine's frame, which outlasts the
  // awaited work that refers to it.
  auto work = [req, &dir, stream]() -> MediaResult<HttpServerResponse> {
    // An open or absent capture is never served.
    if (!exists_no_follow(dir / kSealMarkerName)) return std::unexpected(MediaErrorCode::NotFound);
    Served reply = net::serve_static_file(*req, dir / std::to_string(stream), kCaptureContentType);
    if (!reply) return std::unexpected(MediaErrorCode::Unavailable);
    return std::move(*reply);
  };
  auto served = co_await on_pool<HttpServerResponse>(app.runtime(), &work);
  if (!served) co_return media_error_response(served.error());
  co_return std::move(*served);
}

}  // namespace

// --- public helpers ---

AsyncMutex& capture_lock() {
  // One lock for all captures, built on first use; uploads to different captures take turns as
  // well.
  static AsyncMutex lock;
  return lock;
}

MediaResult<fs::path> capture_root(App& app) {
  auto dir = app.shell().app_data_dir();
  if (!dir) return std::unexpected(MediaErrorCode::Unavailable);
  return *dir / kCaptureRootName;
}

MediaResult<fs::path> capture_directory(App& app, const Uuid& id) {
  auto root = capture_root(app);
  if (!root) return std::unexpected(root.error());
  // The directory name comes from the parsed id, not from the client's text, so a request cannot
  // bring separators or another spelling into the path.
  return *root / id.to_string();
}

std::optional<std::uint8_t> parse_stream_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value stays below 2560 and cannot overflow however long the
    // text is. Leading zeros are fine: "+007" gives 7.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<Uuid> capture_id_from_url(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->scheme() != "http") return std::nullopt;
  const auto host = parsed->host_str();
  if (!host || (*host != "127.0.0.1" && *host != "localhost")) return std::nullopt;
  const auto& segments = parsed->path_segments();
  // The five segments are "media", "v2", "assets", the id and the stream. The stream is not
  // examined here; the caller parses segment 4.
  if (segments.size() != 5 || segments[0] != "media" || segments[1] != "v2" ||
      segments[2] != "assets") {
    return std::nullopt;
  }
  return Uuid::parse(segments[3]);
}

awaitable<MediaResult<void>> prepare_source_for_engine(App& app, Source& source) {
  // Capture URLs of the plan: id, stream and the slot to rewrite.
  struct Target {
    std::string* url;
    Uuid id;
    std::uint8_t stream;
  };
  // The targets point at strings inside `source`, so the manifests, tracks and URL lists must not
  // grow or move until the last loop is done.
  std::vector<Target> targets;
  auto consider = [&targets](std::string& url) {
    auto id = capture_id_from_url(url);
    if (!id) return;
    auto parsed = net::Url::parse(url);
    const auto stream = parse_stream_index(parsed->path_segments()[4]);
    // A URL whose last segment already has the token form does not parse as a number and is left
    // as it is.
    if (stream) targets.push_back({&url, *id, *stream});
  };
  for (auto& manifest : source.input.manifests) consider(manifest.url);
  for (auto& track : source.input.tracks) {
    for (auto& url : track.urls) consider(url);
  }

  if (!targets.empty()) {
    auto root = capture_root(app);
    if (!root) co_return std::unexpected(root.error());
    const fs::path base = *root;
    auto work = [&targets, &base]() -> MediaResult<void> {
      for (Target& target : targets) {
        const auto token = read_token(base / target.id.to_string());
        // A capture without a readable token keeps its URL in the plain form, and the others are
        // still rewritten.
        if (!token) continue;
        auto parsed = net::Url::parse(*target.url);
        // Built anew from host, port, id and stream, so a query or user name in the old URL is
        // dropped. A last segment of "0" becomes the token, a dash and "0".
        std::string url = "http://" + parsed->host_str().value_or("127.0.0.1");
        if (parsed->port()) url += ":" + std::to_string(*parsed->port());
        url += "/media/v2/assets/" + target.id.to_string() + "/" + *token + "-" +
               std::to_string(target.stream);
        *target.url = std::move(url);
      }
      return {};
    };
    auto rewritten = co_await on_pool<void>(app.runtime(), &work);
    if (!rewritten) co_return rewritten;
  }

  const std::string secret = http_api::extension_api_secret(app);
  // The test for an empty secret matters: an empty string is found in any value, so each header
  // would be erased.
  if (!secret.empty()) {
    for (auto& context : source.request_contexts) {
      // The secret may sit anywhere in the value, as in a bearer header; the entire header goes,
      // not just the matching part.
      std::erase_if(context.headers, [&secret](const RequestHeader& header) {
        return header.value.find(secret) != std::string::npos;
      });
    }
  }
  // The local API answers no request without the client header, the
  // engine's reads of the serving route included (the token is their
  // authority): it goes with every request to that origin.
  std::vector<std::string> origins;
  for (const Target& target : targets) {
    if (!target.url->contains("/media/v2/assets/")) continue;
    const auto parsed = net::Url::parse(*target.url);
    if (!parsed) continue;
    std::string origin = "http://" + parsed->host_str().value_or("127.0.0.1");
    if (parsed->port()) origin += ":" + std::to_string(*parsed->port());
    if (std::find(origins.begin(), origins.end(), origin) != origins.end()) continue;
    origins.push_back(origin);
    source.request_contexts.push_back(
        {origin + "/media/v2/assets/",
         {{"x-kestrune-client", std::string(http_api::kClientIdentification)}}});
  }
  co_return MediaResult<void>{};
}

std::vector<http_api::Route> capture_asset_routes() {
  // "seal" would also fit the {stream} segment, but the two patterns are registered under
  // different methods, so they do not compete.
  return {
      {"POST", "/assets/{id}/seal", &seal_asset_route},
      {"POST", "/assets/{id}", &create_asset_route},
      {"DELETE", "/assets/{id}", &delete_asset_route},
      {"PUT", "/assets/{id}/{stream}", &upload_asset_chunk_route},
      {"GET", "/assets/{id}/{stream}", &read_asset_stream_route},
  };
}

// --- routes ---

awaitable<HttpServerResponse> create_asset_route(http_api::RouteContext& context) {
  App& app = context.shared.app;
  const auto id = Uuid::parse(context.params.at(0));
  if (!id) co_return bad_id();
  if (auto allowed = authorize_extension_request(app, context.request); !allowed) {
    co_return media_error_response(allowed.error());
  }
  // Comes after the authorization, so a refused client does not get as far as the media runtime or
  // the engine.
  auto runtime = co_await ensure_media_runtime(app);
  if (!runtime) co_return media_error_response(runtime.error());
  tasks::TaskServiceState& task_service = *(*runtime)->task_service;
  // Asked before anything is written, so no capture is begun that the engine could not use later.
  auto supported = co_await check_capture_engine(task_service);
  if (!supported) co_return media_error_response(supported.error());
  auto root = capture_root(app);
  if (!root) co_return media_error_response(root.error());
  const fs::path base = *root;
  const fs::path dir = base / id->to_string();
  std::size_t max_open = kMaxOpenCaptures;
  if (const auto* limits = app.state<CaptureLimits>()) max_open = limits->max_open_captures;
  // Declared outside the block so that the lock is released before the reply is built.
  MediaResult<void> created;
  {
    // Held so that the count of open captures and the new directory agree.
    auto guard = co_await capture_lock().lock();
    auto work = [&base, &dir, max_open] { return create_blocking(base, dir, max_open); };
    created = co_await on_pool<void>(app.runtime(), &work);
  }
  if (!created) co_return media_error_response(created.error());
  co_return json_reply({{"id", id->to_string()}});
}

awaitable<HttpServerResponse> upload_asset_chunk_route(http_api::RouteContext& context) {
  using enum MediaErrorCode;
  App& app = context.shared.app;
  const auto id = Uuid::parse(context.params.at(0));
  if (!id) co_return bad_id();
  const auto stream = parse_stream_index(context.params.at(1));
  if (!stream) co_return bad_stream();
  // The guard before the body: an unauthorised client never makes us buffer it.
  if (auto allowed = authorize_extension_request(app, context.request); !allowed) {
    co_return media_error_response(allowed.error());
  }
  auto body = co_await http_api::read_route_body(context);
  if (!body) co_return std::move(body.error());

  // A number outside the streams is UnsupportedSource, whereas text that is no index got the 400
  // above.
  if (*stream >= kCaptureStreamCount) co_return media_error_response(UnsupportedSource);
  if (body->empty() || body->size() > kMaxChunkBytes) {
    co_return media_error_response(UnsupportedSource);
  }
  const auto offset = parse_upload_offset(context.request.header("x-upload-offset"));
  if (!offset) co_return media_error_response(UnsupportedSource);
  // Written as a subtraction, which the first test keeps from wrapping; the sum in the next step
  // is then known to fit.
  if (*offset > kMaxStreamBytes || body->size() > kMaxStreamBytes - *offset) {
    co_return media_error_response(UnsupportedSource);
  }
  // The end of this chunk, not the length of the file. A chunk of 64 at offset 60 answers 124, and
  // answers 124 again when it is resent.
  const std::uint64_t end = *offset + body->size();
  // Read before the lock is taken, so other uploads do not wait for the config store.
  const ChunkLimits limits = chunk_limits(app);

  // upload_blocking measures the file and then writes at that length; two uploads running side by
  // side could both pick the same position.
  auto guard = co_await capture_lock().lock();
  auto dir = capture_directory(app, *id);
  if (!dir) co_return media_error_response(dir.error());
  const fs::path path = *dir;
  // The body stays in this frame until the pool is done, so a pointer saves copying the chunk.
  const std::string* chunk = &*body;
  const unsigned index = *stream;
  const std::uint64_t at = *offset;
  auto work = [&path, index, at, chunk, limits] {
    return upload_blocking(path, index, at, *chunk, limits);
  };
  auto stored = co_await on_pool<void>(app.runtime(), &work);
  if (!stored) co_return media_error_response(stored.error());
  co_return json_reply({{"offset", end}});
}

awaitable<HttpServerResponse> seal_asset_route(http_api::RouteContext& context) {
  App& app = context.shared.app;
  const auto id = Uuid::parse(context.params.at(0));
  if (!id) co_return bad_id();
  if (auto allowed = authorize_extension_request(app, context.request); !allowed) {
    co_return media_error_response(allowed.error());
  }
  // Keeps a chunk from growing a stream between the measuring of its size and the writing of the
  // marker.
  auto guard = co_await capture_lock().lock();
  auto dir = capture_directory(app, *id);
  if (!dir) co_return media_error_response(dir.error());
  const fs::path path = *dir;
  auto work = [&path] { return seal_blocking(path); };
  auto sealed = co_await on_pool<std::vector<SealedStream>>(app.runtime(), &work);
  if (!sealed) co_return media_error_response(sealed.error());
  nlohmann::json streams = nlohmann::json::array();
  for (const SealedStream& s : *sealed) streams.push_back({{"size", s.size}, {"stream", s.stream}});
  co_return json_reply({{"id", id->to_string()}, {"streams", std::move(streams)}});
}

awaitable<HttpServerResponse> read_asset_stream_route(http_api::RouteContext& context) {
  App& app = context.shared.app;
  const auto id = Uuid::parse(context.params.at(0));
  if (!id) co_return bad_id();
  const std::string& segment = context.params.at(1);
  // A token segment contains a dash and so does not parse as a number, which keeps the two forms
  // of the URL apart.
  if (const auto stream = parse_stream_index(segment)) {
    // The extension's form: the API secret.
    if (auto allowed = authorize_extension_request(app, context.request); !allowed) {
      co_return media_error_response(allowed.error());
    }
    auto dir = capture_directory(app, *id);
    if (!dir) co_return media_error_response(dir.error());
    const fs::path path = *dir;
    const unsigned index = *stream;
    co_return co_await serve_stream(app, context.request, path, index);
  }
  const auto token = parse_token_segment(segment);
  if (!token) co_return bad_stream();
  // The engine's form: the capture's serving token, valid while the capture exists.
  auto dir = capture_directory(app, *id);
  if (!dir) co_return media_error_response(dir.error());
  const fs::path path = *dir;
  auto work = [&path]() -> MediaResult<std::string> {
    auto found = read_token(path);
    // A missing capture or token gets the same answer as a wrong token, so the reply does not
    // reveal which captures exist.
    if (!found) return std::unexpected(MediaErrorCode::ApiAuthFailed);
    return std::move(*found);
  };
  auto stored = co_await on_pool<std::string>(app.runtime(), &work);
  if (!stored || !tokens_equal(*stored, token->token)) {
    co_return media_error_response(MediaErrorCode::ApiAuthFailed);
  }
  const unsigned index = token->stream;
  // No lock is needed for the read: only sealed captures are served, and uploads and deletion
  // refuse those.
  co_return co_await serve_stream(app, context.request, path, index);
}

awaitable<HttpServerResponse> delete_asset_route(http_api::RouteContext& context) {
  App& app = context.shared.app;
  const auto id = Uuid::parse(context.params.at(0));
  if (!id) co_return bad_id();
  if (auto allowed = authorize_extension_request(app, context.request); !allowed) {
    co_return media_error_response(allowed.error());
  }
  // Makes the marker check and the removal one step, so a seal cannot slip in between them.
  auto guard = co_await capture_lock().lock();
  auto dir = capture_directory(app, *id);
  if (!dir) co_return media_error_response(dir.error());
  const fs::path path = *dir;
  auto work = [&path] { return delete_blocking(path); };
  auto removed = co_await on_pool<void>(app.runtime(), &work);
  if (!removed) co_return media_error_response(removed.error());
  co_return json_reply({{"id", id->to_string()}});
}

}  // namespace kestrune::media
