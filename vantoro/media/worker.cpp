#include "worker.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantoro::media {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kProgressEvery = std::chrono::milliseconds(250);
// Only the network reaches a source; a playlist never opens a local file.
constexpr const char* kProtocols = "http,https,tcp,tls,crypto";
constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

std::atomic<bool> g_finish{false};
std::atomic<bool> g_abandon{false};
std::atomic<std::int64_t> g_limit{0};  // bytes a second the download may take; 0: no limit

void on_finish_signal(int) {
  g_finish = true;
}
void on_abandon_signal(int) {
  g_abandon = true;
}

void emit(const json& line) {
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// A failure that ends the job with a code the program knows.
struct Failure {
  std::string code;
  std::string message;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// scheme://host[:port] of an absolute URL, lower-cased; "" when there is none.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return lower(std::string(url.substr(0, host_end)));
}

// RFC 3986 reference resolution, as far as playlists use it.
std::string resolve_url(const std::string& base, const std::string& ref) {
  if (ref.find("://") != std::string::npos) return ref;
  if (ref.starts_with("//")) return base.substr(0, base.find("://") + 1) + ref;
  if (ref.starts_with("/")) return origin_of(base) + ref;
  std::string dir = base.substr(0, base.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return dir + ref;
}

std::string strip_crypto(std::string_view url) {
  if (url.starts_with("crypto+")) return std::string(url.substr(7));
  if (url.starts_with("crypto:")) return std::string(url.substr(7));
  return std::string(url);
}

std::optional<std::string> hex_bytes(std::string_view hex) {
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// --- how a source is reached --------------------------------------------------

// Bytes served from memory: a manifest the browser already fetched, or a key.
struct MemoryInput {
  std::string bytes;
  std::size_t at = 0;
};

int memory_read(void* opaque, std::uint8_t* buf, int size) {
  auto* m = static_cast<MemoryInput*>(opaque);
  if (m->at >= m->bytes.size()) return AVERROR_EOF;
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(size), m->bytes.size() - m->at);
  std::memcpy(buf, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<int>(n);
}

std::int64_t memory_seek(void* opaque, std::int64_t offset, int whence) {
  auto* m = static_cast<MemoryInput*>(opaque);
  const auto size = static_cast<std::int64_t>(m->bytes.size());
  if (whence == AVSEEK_SIZE) return size;
  std::int64_t to = offset;
  if ((whence & ~AVSEEK_FORCE) == SEEK_CUR) to = static_cast<std::int64_t>(m->at) + offset;
  if ((whence & ~AVSEEK_FORCE) == SEEK_END) to = size + offset;
  if (to < 0 || to > size) return AVERROR(EINVAL);
  m->at = static_cast<std::size_t>(to);
  return to;
}

// Everything every request of one job goes through: the browser's headers for
// each origin, captured manifests and keys, the proxy, the byte count.
struct Access {
  std::vector<std::pair<std::string, std::string>> origin_headers;  // origin, header block
  std::map<std::string, std::string> manifests;                     // url -> text
  std::map<std::string, std::string> keys;                          // url -> key bytes
  std::string proxy;
  bool check_certificate = true;
  std::int64_t bytes_closed = 0;
  std::map<AVIOContext*, std::unique_ptr<MemoryInput>> memory;
  std::set<AVIOContext*> network;
  int last_http_error = 0;

  std::int64_t bytes_read() const {
    std::int64_t total = bytes_closed;
    for (auto* pb : network) total += pb->bytes_read;
    return total;
  }

  std::string headers_for(const std::string& url) const {
    const std::string origin = origin_of(url);
    std::string block;
    std::set<std::string> seen;
    for (const auto& [o, h] : origin_headers) {
      if (o == origin && seen.insert(h).second) block += h;
    }
    return block;
  }

  AVIOContext* open_memory(std::string bytes) {
    auto input = std::make_unique<MemoryInput>();
    input->bytes = std::move(bytes);
    constexpr int kBuffer = 32768;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (buffer == nullptr) return nullptr;
    AVIOContext* pb =
        avio_alloc_context(buffer, kBuffer, 0, input.get(), memory_read, nullptr, memory_seek);
    if (pb == nullptr) {
      av_free(buffer);
      return nullptr;
    }
    memory.emplace(pb, std::move(input));
    return pb;
  }

  int open(AVIOContext** pb, const char* url_text, int flags, AVDictionary** options) {
    if ((flags & AVIO_FLAG_WRITE) != 0) return AVERROR(EPERM);
    const std::string url = url_text;
    const std::string plain = strip_crypto(url);
    const std::string scheme = lower(plain.substr(0, plain.find("://")));
    if (scheme != "http" && scheme != "https") return AVERROR(EPERM);
    const bool crypto = plain.size() != url.size();
    if (!crypto) {
      // Served once: a live playlist's reloads must reach the server.
      if (auto it = manifests.find(plain); it != manifests.end()) {
        *pb = open_memory(std::move(it->second));
        manifests.erase(it);
        return *pb != nullptr ? 0 : AVERROR(ENOMEM);
      }
      if (auto it = keys.find(plain); it != keys.end()) {
        *pb = open_memory(it->second);
        return *pb != nullptr ? 0 : AVERROR(ENOMEM);
      }
    }
    AVDictionary* opts = nullptr;
    if (options != nullptr) av_dict_copy(&opts, *options, 0);
    av_dict_set(&opts, "protocol_whitelist", kProtocols, 0);
    const std::string headers = headers_for(plain);
    if (!headers.empty()) av_dict_set(&opts, "headers", headers.c_str(), 0);
    if (!proxy.empty()) av_dict_set(&opts, "http_proxy", proxy.c_str(), 0);
    av_dict_set(&opts, "tls_verify", check_certificate ? "1" : "0", 0);
    // A stalled server ends the read instead of hanging the download.
    av_dict_set(&opts, "rw_timeout", "30000000", 0);
    const int rc = avio_open2(pb, url.c_str(), AVIO_FLAG_READ, nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) {
      if (rc == AVERROR_HTTP_UNAUTHORIZED || rc == AVERROR_HTTP_FORBIDDEN ||
          rc == AVERROR_HTTP_NOT_FOUND || rc == AVERROR_HTTP_OTHER_4XX ||
          rc == AVERROR_HTTP_SERVER_ERROR || rc == AVERROR_HTTP_BAD_REQUEST) {
        last_http_error = rc;
      }
      return rc;
    }
    network.insert(*pb);
    return 0;
  }

  void close(AVIOContext* pb) {
    if (pb == nullptr) return;
    if (auto it = memory.find(pb); it != memory.end()) {
      av_freep(&pb->buffer);
      avio_context_free(&pb);
      memory.erase(it);
      return;
    }
    if (network.erase(pb) > 0) bytes_closed += pb->bytes_read;
    avio_closep(&pb);
  }

  // The whole text at `url`, at most kMaxManifestBytes.
  std::optional<std::string> fetch_text(const std::string& url, int& error) {
    AVIOContext* pb = nullptr;
    error = open(&pb, url.c_str(), AVIO_FLAG_READ, nullptr);
    if (error < 0) return std::nullopt;
    std::string text;
    std::vector<unsigned char> buf(65536);
    while (text.size() < kMaxManifestBytes) {
      const int n = avio_read(pb, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      text.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    }
    close(pb);
    return text;
  }
};

int access_open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                AVDictionary** options) {
  return static_cast<Access*>(s->opaque)->open(pb, url, flags, options);
}

int access_close(AVFormatContext* s, AVIOContext* pb) {
  static_cast<Access*>(s->opaque)->close(pb);
  return 0;
}

int interrupt_cb(void*) {
  return g_abandon.load() ? 1 : 0;
}

Failure failure_of(int rc, const Access& access, std::string_view what) {
  const int http = access.last_http_error != 0 ? access.last_http_error : rc;
  if (http == AVERROR_HTTP_UNAUTHORIZED || http == AVERROR_HTTP_FORBIDDEN) {
    return {"authentication_required", "The source refused access: " + av_error_text(http)};
  }
  if (rc == AVERROR_INVALIDDATA) {
    return {"unsupported_source", std::string(what) + " is not a playable media source"};
  }
  return {"source_unavailable", std::string(what) + ": " + av_error_text(http)};
}

// --- inputs -----------------------------------------------------------------------

// The demuxer closes what it opened through Access; the top-level input the
// worker opened itself (custom I/O) is closed here, after the demuxer.
struct InputCloser {
  Access* access = nullptr;
  AVIOContext* pb = nullptr;
  void operator()(AVFormatContext* c) const {
    avformat_close_input(&c);
    if (access != nullptr && pb != nullptr) access->close(pb);
  }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

struct Input {
  InputPtr ctx;
  std::int64_t offset_us = 0;  // added to every timestamp (a collection's offsetMs)
};

// One track of the presentation and where it comes from.
struct Track {
  std::string id;
  std::string type;
  std::string language;
  std::string codec;
  int width = 0;
  int height = 0;
  std::int64_t bandwidth = 0;
  double frame_rate = 0;
  bool selected = false;
  std::size_t input = 0;     // index into the inputs
  std::vector<int> streams;  // stream indexes in that input
  std::string subtitle_url;  // HLS subtitle rendition not opened yet
};

constexpr std::int64_t kQuickAnalyzeUs = AV_TIME_BASE / 2;

std::expected<InputPtr, Failure> open_input(Access& access, const std::string& url,
                                            const char* format_name, bool find_info,
                                            bool quick = false) {
  access.last_http_error = 0;
  AVIOContext* pb = nullptr;
  int rc = access.open(&pb, url.c_str(), AVIO_FLAG_READ, nullptr);
  if (rc < 0) return std::unexpected(failure_of(rc, access, "The source"));
  AVFormatContext* ctx = avformat_alloc_context();
  if (ctx == nullptr) {
    access.close(pb);
    return std::unexpected(Failure{"probe_failed", "Out of memory"});
  }
  ctx->pb = pb;
  ctx->opaque = &access;
  ctx->io_open = access_open;
  ctx->io_close2 = access_close;
  ctx->interrupt_callback = {interrupt_cb, nullptr};
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", kProtocols, 0);
  // Every request goes through Access, one connection each: kept-alive
  // connections would bypass it.
  av_dict_set(&opts, "http_persistent", "0", 0);
  const AVInputFormat* format =
      format_name != nullptr ? av_find_input_format(format_name) : nullptr;
  rc = avformat_open_input(&ctx, url.c_str(), format, &opts);
  av_dict_free(&opts);
  if (rc < 0) {
    // avformat_open_input freed the context; the custom input is ours.
    access.close(pb);
    return std::unexpected(failure_of(rc, access, "The source"));
  }
  InputPtr input(ctx, InputCloser{&access, pb});
  if (find_info) {
    // A download needs only the streams' parameters, not the longer look
    // an inspection takes for frame rates: reading five seconds of every
    // rendition would fetch again, on each resume, segments already written.
    if (quick) ctx->max_analyze_duration = kQuickAnalyzeUs;
    rc = avformat_find_stream_info(ctx, nullptr);
    if (rc < 0) return std::unexpected(failure_of(rc, access, "The source"));
  }
  return input;
}

std::string codec_name(const AVCodecParameters* p) {
  return avcodec_get_name(p->codec_id);
}

std::string meta(const AVDictionary* dict, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
  return e != nullptr && e->value != nullptr ? e->value : "";
}

double frame_rate_of(const AVStream* st) {
  AVRational r = st->avg_frame_rate;
  if (r.num <= 0 || r.den <= 0) r = st->r_frame_rate;
  if (r.num <= 0 || r.den <= 0) return 0;
  const double fps = av_q2d(r);
  return std::isfinite(fps) && fps <= 1000 ? fps : 0;
}

Track track_of_stream(const AVStream* st) {
  Track t;
  const AVCodecParameters* p = st->codecpar;
  t.codec = codec_name(p);
  t.language = meta(st->metadata, "language");
  if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
    t.type = "video";
    t.width = p->width;
    t.height = p->height;
    t.frame_rate = frame_rate_of(st);
  } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
    t.type = "audio";
  } else if (p->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    t.type = "subtitle";
  }
  const std::string variant = meta(st->metadata, "variant_bitrate");
  if (!variant.empty() && variant != "0") {
    t.bandwidth = std::strtoll(variant.c_str(), nullptr, 10);
  } else {
    t.bandwidth = p->bit_rate > 0 ? p->bit_rate : 0;
  }
  return t;
}

std::string format_rate(double fps) {
  if (fps <= 0) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", fps);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Attributes of one playlist tag line: NAME=value pairs, values quoted or not.
std::map<std::string, std::string> tag_attributes(std::string_view line) {
  std::map<std::string, std::string> out;
  std::size_t i = line.find(':');
  if (i == std::string_view::npos) return out;
  ++i;
  while (i < line.size()) {
    const auto eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name(line.substr(i, eq - i));
    std::size_t v = eq + 1;
    std::string value;
    if (v < line.size() && line[v] == '"') {
      const auto close = line.find('"', v + 1);
      value = std::string(line.substr(
          v + 1, close == std::string_view::npos ? std::string_view::npos : close - v - 1));
      i = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      const auto comma = line.find(',', v);
      value = std::string(
          line.substr(v, comma == std::string_view::npos ? std::string_view::npos : comma - v));
      i = comma == std::string_view::npos ? line.size() : comma;
    }
    if (i < line.size() && line[i] == ',') ++i;
    out[name] = value;
  }
  return out;
}

// FFmpeg's HLS demuxer leaves subtitle renditions out; the master playlist
// names them.
struct SubtitleRendition {
  std::string url;
  std::string language;
};

std::vector<SubtitleRendition> hls_subtitle_renditions(const std::string& master_url,
                                                       std::string_view text) {
  std::vector<SubtitleRendition> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (!line.starts_with("#EXT-X-MEDIA:")) continue;
    auto attrs = tag_attributes(line);
    if (attrs["TYPE"] != "SUBTITLES" || attrs["URI"].empty()) continue;
    out.push_back({resolve_url(master_url, attrs["URI"]), attrs["LANGUAGE"]});
  }
  return out;
}

// Playlists and manifests that need a licence server: FFmpeg cannot read
// them, and the engine does not try.
bool needs_licence(std::string_view kind, std::string_view text) {
  if (kind == "hls") {
    std::size_t pos = 0;
    while ((pos = text.find("#EXT-X-", pos)) != std::string_view::npos) {
      auto end = text.find('\n', pos);
      std::string_view line =
          text.substr(pos, end == std::string_view::npos ? text.size() - pos : end - pos);
      pos += 7;
      if (!line.starts_with("#EXT-X-KEY:") && !line.starts_with("#EXT-X-SESSION-KEY:")) continue;
      auto attrs = tag_attributes(line);
      const std::string method = attrs["METHOD"];
      if (method == "SAMPLE-AES" || method == "SAMPLE-AES-CTR" || method == "SAMPLE-AES-CENC")
        return true;
      const std::string format = attrs["KEYFORMAT"];
      if (!format.empty() && format != "identity") return true;
    }
    return false;
  }
  // DASH: a ContentProtection scheme other than the plain "mp4protection"
  // marker names a DRM system.
  std::size_t pos = 0;
  while ((pos = text.find("<ContentProtection", pos)) != std::string_view::npos) {
    auto end = text.find('>', pos);
    std::string_view element =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos += 18;
    if (element.find("urn:uuid:") != std::string_view::npos) return true;
  }
  return false;
}

// --- the presentation --------------------------------------------------------------

struct Presentation {
  std::vector<Input> inputs;
  std::vector<Track> tracks;
  std::string protocol;
  bool live = false;
  std::int64_t duration_ms = 0;
};

struct Job {
  std::string mode;
  std::string kind;
  std::string url;
  json contexts = json::array();
  json input = json::object();
  std::string video, audio, subtitles;
  std::string format = "mp4";
  std::string output;
  double start = 0, end = 0, record = 0;
  bool resume = false;  // go on from the pieces earlier runs left
};

void fill_access(Access& access, const Job& job, const json& raw) {
  for (const auto& ctx : job.contexts) {
    if (!ctx.is_object() || !ctx["url"].is_string() || !ctx["headers"].is_array()) continue;
    std::string block;
    for (const auto& h : ctx["headers"]) {
      if (!h.is_object() || !h["name"].is_string() || !h["value"].is_string()) continue;
      const std::string name = h["name"];
      const std::string value = h["value"];
      // Header injection: a line break would start another header.
      if (name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        continue;
      block += name + ": " + value + "\r\n";
    }
    if (!block.empty())
      access.origin_headers.emplace_back(origin_of(ctx["url"].get<std::string>()), block);
  }
  if (job.input.is_object()) {
    for (const auto& m : job.input.value("manifests", json::array())) {
      if (m.is_object() && m["url"].is_string() && m["content"].is_string())
        access.manifests[m["url"]] = m["content"];
    }
    for (const auto& k : job.input.value("keys", json::array())) {
      if (!k.is_object() || !k["url"].is_string() || !k["key"].is_string()) continue;
      if (auto bytes = hex_bytes(k["key"].get<std::string>()); bytes && bytes->size() == 16)
        access.keys[k["url"]] = *bytes;
    }
  }
  access.proxy = raw.value("proxy", "");
  access.check_certificate = raw.value("checkCertificate", true);
}

void list_streams(Presentation& p, std::size_t input_index, std::map<std::string, int>& counts) {
  AVFormatContext* ctx = p.inputs[input_index].ctx.get();
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    Track t = track_of_stream(ctx->streams[i]);
    if (t.type.empty()) continue;
    t.id = t.type + "-" + std::to_string(++counts[t.type]);
    t.input = input_index;
    t.streams = {static_cast<int>(i)};
    p.tracks.push_back(std::move(t));
  }
}

// The engine's own choice: the best video, the default (else first) audio,
// and with "best" subtitles the one in the audio's language, else the first.
void choose_defaults(Presentation& p, const std::string& subtitles, const AVFormatContext* main) {
  Track* video = nullptr;
  Track* audio = nullptr;
  Track* muxed = nullptr;
  for (auto& t : p.tracks) {
    if (t.type == "video") {
      if (video == nullptr || t.bandwidth > video->bandwidth ||
          (t.bandwidth == video->bandwidth && t.height > video->height))
        video = &t;
    } else if (t.type == "muxed") {
      if (muxed == nullptr || t.bandwidth > muxed->bandwidth) muxed = &t;
    } else if (t.type == "audio" && audio == nullptr) {
      audio = &t;
    }
  }
  if (main != nullptr) {
    for (auto& t : p.tracks) {
      if (t.type == "audio" && t.input == 0 && !t.streams.empty() &&
          (main->streams[t.streams[0]]->disposition & AV_DISPOSITION_DEFAULT) != 0) {
        audio = &t;
        break;
      }
    }
  }
  if (video == nullptr && muxed != nullptr) muxed->selected = true;
  if (video != nullptr) video->selected = true;
  if (audio != nullptr && (muxed == nullptr || video != nullptr)) audio->selected = true;
  if (subtitles == "best") {
    Track* sub = nullptr;
    for (auto& t : p.tracks) {
      if (t.type != "subtitle") continue;
      if (sub == nullptr) sub = &t;
      if (audio != nullptr && !audio->language.empty() && t.language == audio->language) {
        sub = &t;
        break;
      }
    }
    if (sub != nullptr) sub->selected = true;
  }
}

std::expected<Presentation, Failure> open_presentation(Access& access, const Job& job,
                                                       bool for_download) {
  Presentation p;
  p.protocol = job.kind;
  std::map<std::string, int> counts;
  if (job.kind == "hls" || job.kind == "dash") {
    std::string text;
    if (auto it = access.manifests.find(job.url); it != access.manifests.end()) {
      text = it->second;
    } else {
      int error = 0;
      auto fetched = access.fetch_text(job.url, error);
      if (!fetched) return std::unexpected(failure_of(error, access, "The source"));
      text = std::move(*fetched);
      // FFmpeg reads the same text again from memory, not from the server.
      access.manifests[job.url] = text;
    }
    std::string_view head = text;
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front())))
      head.remove_prefix(1);
    const bool looks_right = job.kind == "hls" ? head.starts_with("#EXTM3U")
                                               : head.find("<MPD") != std::string_view::npos;
    if (!looks_right) {
      return std::unexpected(
          Failure{"unsupported_source", job.kind == "hls" ? "The source is not an HLS playlist"
                                                          : "The source is not a DASH manifest"});
    }
    if (needs_licence(job.kind, text)) {
      return std::unexpected(Failure{
          "protected_media", "The source is protected by DRM, which the engine cannot read"});
    }
    auto main = open_input(access, job.url, job.kind == "hls" ? "hls" : "dash", true, for_download);
    if (!main) return std::unexpected(main.error());
    // A media playlist may itself name a DRM key (read by the demuxer, not us).
    p.inputs.push_back({std::move(*main), 0});
    AVFormatContext* ctx = p.inputs[0].ctx.get();
    p.live = ctx->duration == AV_NOPTS_VALUE || ctx->duration <= 0;
    p.duration_ms = p.live ? 0 : av_rescale(ctx->duration, 1000, AV_TIME_BASE);
    list_streams(p, 0, counts);
    if (job.kind == "hls") {
      for (const auto& rendition : hls_subtitle_renditions(job.url, text)) {
        Track t;
        t.type = "subtitle";
        t.id = "subtitle-" + std::to_string(++counts["subtitle"]);
        t.language = rendition.language;
        t.codec = "webvtt";
        t.subtitle_url = rendition.url;
        p.tracks.push_back(std::move(t));
      }
    }
  } else if (job.kind == "collection") {
    const json tracks =
        job.input.is_object() ? job.input.value("tracks", json::array()) : json::array();
    for (const auto& it : tracks) {
      if (!it.is_object() || !it["id"].is_string() || !it["urls"].is_array() ||
          it["urls"].empty() || !it["urls"][0].is_string())
        continue;
      const std::string type = it.value("type", "");
      const std::string id = it["id"];
      const bool wanted =
          !for_download || id == job.video || id == job.audio || id == job.subtitles;
      if (!wanted) continue;
      auto in = open_input(access, it["urls"][0].get<std::string>(), nullptr, true);
      if (!in) return std::unexpected(in.error());
      const std::int64_t offset_ms = it.value("offsetMs", std::int64_t{0});
      p.inputs.push_back({std::move(*in), offset_ms * 1000});
      const std::size_t index = p.inputs.size() - 1;
      AVFormatContext* ctx = p.inputs[index].ctx.get();
      Track t;
      t.id = id;
      t.input = index;
      for (unsigned s = 0; s < ctx->nb_streams; ++s) {
        Track st = track_of_stream(ctx->streams[s]);
        if (st.type.empty()) continue;
        if (!type.empty() && type != "muxed" && st.type != type) continue;
        if (t.codec.empty() || st.type == "video") {
          t.codec = st.codec;
          t.width = st.width;
          t.height = st.height;
          t.frame_rate = st.frame_rate;
          if (t.language.empty()) t.language = st.language;
        }
        t.bandwidth += st.bandwidth;
        t.streams.push_back(static_cast<int>(s));
        if (type.empty()) t.type = st.type;
      }
      if (!type.empty()) t.type = type;
      if (t.streams.empty() ||
          (t.type != "video" && t.type != "audio" && t.type != "muxed" && t.type != "subtitle"))
        continue;
      if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
        p.duration_ms =
            std::max(p.duration_ms, av_rescale(ctx->duration, 1000, AV_TIME_BASE) + offset_ms);
      }
      p.tracks.push_back(std::move(t));
    }
    if (p.tracks.empty()) {
      return std::unexpected(Failure{"unsupported_source", "The capture holds no playable stream"});
    }
  } else {
    return std::unexpected(Failure{"unsupported_source", "Unknown media kind: " + job.kind});
  }
  if (p.tracks.empty()) {
    return std::unexpected(Failure{"unsupported_source", "The source holds no playable stream"});
  }
  choose_defaults(p, job.subtitles, job.kind == "collection" ? nullptr : p.inputs[0].ctx.get());
  return p;
}

json tracks_json(const Presentation& p) {
  json out = json::array();
  for (const auto& t : p.tracks) {
    out.push_back({{"id", t.id},
                   {"type", t.type},
                   {"language", t.language},
                   {"codec", t.codec},
                   {"width", std::to_string(t.width)},
                   {"height", std::to_string(t.height)},
                   {"bandwidth", std::to_string(t.bandwidth)},
                   {"frameRate", format_rate(t.frame_rate)},
                   {"selected", t.selected ? "true" : "false"}});
  }
  return out;
}

// --- writing the file --------------------------------------------------------------

// WebVTT cannot go into MP4 as it is; its cues become MP4 timed text.
struct SubtitleConverter {
  AVCodecContext* decoder = nullptr;
  AVCodecContext* encoder = nullptr;
  ~SubtitleConverter() {
    avcodec_free_context(&decoder);
    avcodec_free_context(&encoder);
  }
};

struct OutStream {
  int index = -1;  // in the output
  AVRational in_tb{1, 1000};
  bool is_video = false;
  bool started = false;  // the first packet at or after the start was taken
};

struct OutputCloser {
  void operator()(AVFormatContext* c) const {
    if (c == nullptr) return;
    if (c->pb != nullptr) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

std::expected<std::unique_ptr<SubtitleConverter>, Failure> make_converter(const AVStream* in,
                                                                          AVStream* out) {
  auto conv = std::make_unique<SubtitleConverter>();
  const AVCodec* dec = avcodec_find_decoder(in->codecpar->codec_id);
  const AVCodec* enc = avcodec_find_encoder(AV_CODEC_ID_MOV_TEXT);
  if (dec == nullptr || enc == nullptr)
    return std::unexpected(Failure{"unsupported_selection", "These subtitles cannot go into MP4"});
  conv->decoder = avcodec_alloc_context3(dec);
  conv->encoder = avcodec_alloc_context3(enc);
  if (conv->decoder == nullptr || conv->encoder == nullptr)
    return std::unexpected(Failure{"probe_failed", "Out of memory"});
  avcodec_parameters_to_context(conv->decoder, in->codecpar);
  conv->decoder->pkt_timebase = in->time_base;
  if (avcodec_open2(conv->decoder, dec, nullptr) < 0)
    return std::unexpected(Failure{"unsupported_selection", "The subtitles cannot be read"});
  conv->encoder->time_base = AVRational{1, 1000};
  // mov_text needs the ASS header the decoder made.
  if (conv->decoder->subtitle_header != nullptr) {
    conv->encoder->subtitle_header =
        static_cast<std::uint8_t*>(av_mallocz(conv->decoder->subtitle_header_size + 1));
    std::memcpy(conv->encoder->subtitle_header, conv->decoder->subtitle_header,
                conv->decoder->subtitle_header_size);
    conv->encoder->subtitle_header_size = conv->decoder->subtitle_header_size;
  }
  if (avcodec_open2(conv->encoder, enc, nullptr) < 0)
    return std::unexpected(Failure{"unsupported_selection", "The subtitles cannot be written"});
  avcodec_parameters_from_context(out->codecpar, conv->encoder);
  out->time_base = AVRational{1, 1000};
  return conv;
}

// Containers name languages in ISO 639-2 (MP4 can hold nothing else);
// playlists mostly use the two-letter codes of ISO 639-1.
std::string iso639_2(std::string language) {
  language = lower(language.substr(0, language.find_first_of("-_")));
  static const std::map<std::string, std::string> kCodes = {
      {"ar", "ara"}, {"bg", "bul"}, {"bn", "ben"}, {"ca", "cat"}, {"cs", "ces"}, {"da", "dan"},
      {"de", "deu"}, {"el", "ell"}, {"en", "eng"}, {"es", "spa"}, {"et", "est"}, {"fa", "fas"},
      {"fi", "fin"}, {"fr", "fra"}, {"he", "heb"}, {"hi", "hin"}, {"hr", "hrv"}, {"hu", "hun"},
      {"id", "ind"}, {"is", "isl"}, {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"}, {"lt", "lit"},
      {"lv", "lav"}, {"ms", "msa"}, {"nb", "nob"}, {"nl", "nld"}, {"nn", "nno"}, {"no", "nor"},
      {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"}, {"sl", "slv"},
      {"sr", "srp"}, {"sv", "swe"}, {"ta", "tam"}, {"th", "tha"}, {"tr", "tur"}, {"uk", "ukr"},
      {"ur", "urd"}, {"vi", "vie"}, {"zh", "zho"}};
  if (auto it = kCodes.find(language); it != kCodes.end()) return it->second;
  return language.size() == 3 ? language : std::string{};
}

// --- speed limit ---------------------------------------------------------------------

// Keeps what the download reads at or under the limit the engine gives (it
// may change while the download runs): the reader waits whenever it got
// ahead. The sockets then fill and the server slows down.
class Throttle {
 public:
  explicit Throttle(const Access& access) : access_(access) { restart(0); }

  void wait() {
    const std::int64_t limit = g_limit.load();
    if (limit != limit_) restart(limit);
    if (limit_ <= 0) return;
    while (!g_abandon && !g_finish && g_limit.load() == limit_) {
      const std::int64_t bytes = access_.bytes_read() - bytes_at_start_;
      const auto allowed = std::chrono::microseconds(bytes * 1'000'000 / limit_);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_);
      if (allowed <= elapsed) return;
      std::this_thread::sleep_for(std::min<std::chrono::microseconds>(allowed - elapsed, kStep));
    }
  }

 private:
  static constexpr std::chrono::microseconds kStep{100'000};

  void restart(std::int64_t limit) {
    limit_ = limit;
    started_ = Clock::now();
    bytes_at_start_ = access_.bytes_read();
  }

  const Access& access_;
  std::int64_t limit_ = 0;
  Clock::time_point started_;
  std::int64_t bytes_at_start_ = 0;
};

// --- pieces --------------------------------------------------------------------------

// A download is written in pieces, one per worker run, in Matroska: it takes
// whatever stream copy brings, and a piece cut off by a kill stays readable
// up to its last whole cluster. Piece N of "X.part" is "X.part.N"; the
// finished file is assembled from them, so a paused or interrupted download
// goes on from where its pieces reach instead of from the beginning.
constexpr std::int64_t kPieceOffsetUs = 60'000'000;  // keeps piece timestamps positive
constexpr std::int64_t kHalfMsUs = 500;
constexpr std::size_t kMaxPieces = 10000;
constexpr const char* kSelectionTag = "kestrune_selection";

std::string piece_path(const std::string& output, std::size_t n) {
  return output + "." + std::to_string(n);
}

std::vector<std::string> existing_pieces(const std::string& output) {
  std::vector<std::string> out;
  for (std::size_t n = 1; n < kMaxPieces; ++n) {
    const std::string path = piece_path(output, n);
    if (::access(path.c_str(), F_OK) != 0) break;
    out.push_back(path);
  }
  return out;
}

// Removes piece `from` and every later one.
void remove_pieces(const std::string& output, std::size_t from) {
  for (std::size_t n = from; n < kMaxPieces; ++n) {
    if (::unlink(piece_path(output, n).c_str()) != 0 && errno == ENOENT) break;
  }
}

std::string selection_signature(const Job& job) {
  return job.kind + "|" + job.url + "|" + job.video + "|" + job.audio + "|" + job.subtitles + "|" +
         std::to_string(job.start) + "|" + std::to_string(job.end);
}

struct LocalCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using LocalInput = std::unique_ptr<AVFormatContext, LocalCloser>;

// `with_dts`: Matroska keeps presentation times only; reading the streams
// first lets FFmpeg give packets of reordered video (B-frames) the decoding
// times a muxer such as MP4's needs.
LocalInput open_piece(const std::string& path, bool with_dts = false) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), av_find_input_format("matroska"), nullptr) < 0)
    return nullptr;
  LocalInput in(ctx);
  if (with_dts && avformat_find_stream_info(ctx, nullptr) < 0) return nullptr;
  return in;
}

// A piece packet's time on the output's time line.
std::int64_t piece_time_us(const AVPacket* pkt, AVRational tb) {
  const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  return av_rescale_q(ts, tb, AV_TIME_BASE_Q) - kPieceOffsetUs;
}

// How far a piece reaches for the next run: its last video keyframe that
// every other dense stream got to as well (subtitles are sparse and do not
// count), or without video the point all its streams reached. Nothing when
// it holds nothing of use after `start`, or is not of this selection.
std::optional<std::int64_t> piece_reach(const std::string& path, std::size_t streams,
                                        const std::string& signature, std::int64_t start) {
  LocalInput in = open_piece(path);
  if (!in || in->nb_streams != streams || meta(in->metadata, kSelectionTag) != signature)
    return std::nullopt;
  std::vector<std::int64_t> last(streams, INT64_MIN);
  std::vector<std::int64_t> keyframes;
  bool video = false;
  for (unsigned s = 0; s < in->nb_streams; ++s) {
    if (in->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = true;
  }
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return std::nullopt;
  // A piece cut off ends in an error: what came before it stands.
  while (av_read_frame(in.get(), pkt) >= 0) {
    const AVStream* st = in->streams[pkt->stream_index];
    if (pkt->pts != AV_NOPTS_VALUE || pkt->dts != AV_NOPTS_VALUE) {
      const std::int64_t at = piece_time_us(pkt, st->time_base);
      auto& l = last[static_cast<std::size_t>(pkt->stream_index)];
      l = std::max(l, at);
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (pkt->flags & AV_PKT_FLAG_KEY) != 0)
        keyframes.push_back(at);
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  std::int64_t reached = INT64_MAX;
  for (unsigned s = 0; s < in->nb_streams; ++s) {
    if (in->streams[s]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
      reached = std::min(reached, last[s]);
  }
  if (reached == INT64_MAX) return std::nullopt;  // subtitles alone start again: they are small
  std::int64_t point = reached;
  if (video) {
    point = INT64_MIN;
    for (const std::int64_t k : keyframes) {
      if (k <= reached) point = std::max(point, k);
    }
  }
  if (point <= start) return std::nullopt;
  return point;
}

// Where each of the pieces starts, and where the next one does. Pieces
// after the first that adds nothing are removed.
std::int64_t piece_starts(std::vector<std::string>& pieces, std::size_t streams,
                          const std::string& signature, std::vector<std::int64_t>& starts) {
  starts.clear();
  std::int64_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto reach = piece_reach(pieces[i], streams, signature, at);
    if (!reach) {
      pieces.resize(i);
      break;
    }
    starts.push_back(at);
    at = *reach;
  }
  return at;
}

// Decoding times of reordered video across pieces. FFmpeg guesses them
// afresh in each piece, so at a joint they could run backwards; here they
// follow one rule over the whole file: the smallest of the last delay + 1
// presentation times (as FFmpeg itself derives them), always increasing.
class DtsFromPts {
 public:
  explicit DtsFromPts(int delay) : delay_(std::clamp(delay, 0, kMaxDelay)) {}
  static constexpr int kMaxDelay = 16;
  static constexpr int kDepthScanPackets = 600;  // some GOPs of every stream

  void apply(AVPacket* pkt) {
    if (delay_ == 0 || pkt->pts == AV_NOPTS_VALUE) return;
    if (latest_.empty()) {
      // Before the first frame: as many frame times as the delay.
      const std::int64_t step = pkt->duration > 0 ? pkt->duration : 1;
      for (int k = delay_; k > 0; --k) latest_.push_back(pkt->pts - k * step);
    }
    latest_.insert(std::upper_bound(latest_.begin(), latest_.end(), pkt->pts), pkt->pts);
    if (latest_.size() > static_cast<std::size_t>(delay_) + 1) latest_.erase(latest_.begin());
    std::int64_t dts = latest_.front();
    if (last_ != AV_NOPTS_VALUE && dts <= last_) dts = last_ + 1;
    pkt->dts = dts;
    last_ = dts;
  }

 private:
  int delay_;
  std::vector<std::int64_t> latest_;  // ascending
  std::int64_t last_ = AV_NOPTS_VALUE;
};

// The finished file, in the chosen format, from the pieces: each piece up to
// where the next one starts, stream copy (WebVTT becomes MP4 timed text).
std::optional<Failure> assemble(const Job& job, const std::vector<std::string>& pieces,
                                const std::vector<std::int64_t>& starts, std::int64_t& length) {
  std::vector<LocalInput> inputs;
  for (const auto& path : pieces) {
    inputs.push_back(open_piece(path, true));
    if (!inputs.back()) return Failure{"output_failed", "Cannot read back " + path};
  }
  const AVFormatContext* first = inputs.front().get();
  const char* muxer = job.format == "mkv" ? "matroska" : job.format == "vtt" ? "webvtt" : "mp4";
  AVFormatContext* raw_out = nullptr;
  if (avformat_alloc_output_context2(&raw_out, nullptr, muxer, job.output.c_str()) < 0 ||
      raw_out == nullptr)
    return Failure{"output_failed", "Cannot prepare the output file"};
  std::unique_ptr<AVFormatContext, OutputCloser> out(raw_out);
  std::vector<std::unique_ptr<SubtitleConverter>> converters(first->nb_streams);
  // How far each video stream reorders its frames, read from the start of
  // each piece: the most earlier frames (of the last few) one frame precedes.
  std::vector<int> depth(first->nb_streams, 0);
  for (const auto& path : pieces) {
    LocalInput scan = open_piece(path);
    if (!scan || scan->nb_streams != first->nb_streams) continue;
    std::vector<std::vector<std::int64_t>> recent(first->nb_streams);
    AVPacket* pkt = av_packet_alloc();
    int scanned = 0;
    while (pkt != nullptr && scanned++ < DtsFromPts::kDepthScanPackets &&
           av_read_frame(scan.get(), pkt) >= 0) {
      const auto s = static_cast<std::size_t>(pkt->stream_index);
      if (scan->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          pkt->pts != AV_NOPTS_VALUE) {
        auto& r = recent[s];
        const auto later =
            std::count_if(r.begin(), r.end(), [&](std::int64_t pts) { return pts > pkt->pts; });
        depth[s] = std::max(depth[s], static_cast<int>(later));
        r.push_back(pkt->pts);
        if (r.size() > static_cast<std::size_t>(DtsFromPts::kMaxDelay)) r.erase(r.begin());
      }
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  std::vector<DtsFromPts> decode_times;
  for (unsigned s = 0; s < first->nb_streams; ++s) {
    const AVCodecParameters* par = first->streams[s]->codecpar;
    decode_times.emplace_back(
        par->codec_type == AVMEDIA_TYPE_VIDEO ? std::max(par->video_delay, depth[s]) : 0);
  }
  for (unsigned s = 0; s < first->nb_streams; ++s) {
    const AVStream* in = first->streams[s];
    AVStream* st = avformat_new_stream(out.get(), nullptr);
    if (st == nullptr) return Failure{"output_failed", "Cannot add a stream to the file"};
    if (job.format == "mp4" && in->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE &&
        in->codecpar->codec_id != AV_CODEC_ID_MOV_TEXT) {
      auto conv = make_converter(in, st);
      if (!conv) return conv.error();
      converters[s] = std::move(*conv);
    } else {
      avcodec_parameters_copy(st->codecpar, in->codecpar);
      st->codecpar->codec_tag = 0;
      st->time_base = in->time_base;
    }
    const std::string language = meta(in->metadata, "language");
    if (!language.empty() && language != "und")
      av_dict_set(&st->metadata, "language", language.c_str(), 0);
  }
  if (avio_open(&out->pb, job.output.c_str(), AVIO_FLAG_WRITE) < 0)
    return Failure{"output_failed", "Cannot write " + job.output};
  if (avformat_write_header(out.get(), nullptr) < 0)
    return Failure{"output_failed", "The chosen tracks do not fit a " + job.format + " file"};

  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return Failure{"output_failed", "Out of memory"};
  int rc = 0;
  for (std::size_t k = 0; k < inputs.size() && rc >= 0; ++k) {
    AVFormatContext* in = inputs[k].get();
    const std::int64_t from = starts[k];
    const std::int64_t until = k + 1 < inputs.size() ? starts[k + 1] : INT64_MAX;
    while (rc >= 0 && av_read_frame(in, pkt) >= 0) {
      const auto index = static_cast<unsigned>(pkt->stream_index);
      const AVRational in_tb = in->streams[index]->time_base;
      const std::int64_t at = piece_time_us(pkt, in_tb);
      if (index >= out->nb_streams || at < from || at >= until) {
        av_packet_unref(pkt);
        continue;
      }
      const std::int64_t offset = av_rescale_q(kPieceOffsetUs, AV_TIME_BASE_Q, in_tb);
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= offset;
      if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= offset;
      AVStream* ost = out->streams[index];
      if (converters[index]) {
        SubtitleConverter& conv = *converters[index];
        AVSubtitle sub{};
        int got = 0;
        if (avcodec_decode_subtitle2(conv.decoder, &sub, &got, pkt) >= 0 && got) {
          std::vector<std::uint8_t> buf(65536);
          const int size =
              avcodec_encode_subtitle(conv.encoder, buf.data(), static_cast<int>(buf.size()), &sub);
          if (size > 0) {
            AVPacket* enc = av_packet_alloc();
            if (enc != nullptr && av_new_packet(enc, size) == 0) {
              std::memcpy(enc->data, buf.data(), static_cast<std::size_t>(size));
              enc->pts = av_rescale_q(pkt->pts, in_tb, ost->time_base);
              enc->dts = enc->pts;
              enc->duration = av_rescale_q(pkt->duration, in_tb, ost->time_base);
              enc->stream_index = static_cast<int>(index);
              rc = av_interleaved_write_frame(out.get(), enc);
            }
            av_packet_free(&enc);
          }
          avsubtitle_free(&sub);
        }
        av_packet_unref(pkt);
      } else {
        decode_times[index].apply(pkt);
        av_packet_rescale_ts(pkt, in_tb, ost->time_base);
        pkt->pos = -1;
        rc = av_interleaved_write_frame(out.get(), pkt);
      }
    }
  }
  av_packet_free(&pkt);
  if (rc < 0) return Failure{"output_failed", "Cannot write " + job.output};
  if (av_write_trailer(out.get()) < 0) return Failure{"output_failed", "Cannot finish the file"};
  length = avio_size(out->pb);
  avio_closep(&out->pb);
  return std::nullopt;
}

struct Selected {
  std::size_t input;
  int stream;
  std::string language;
};

std::optional<Failure> download(Access& access, const Job& job, Presentation& p) {
  std::vector<const Track*> chosen;
  for (const std::string* id : {&job.video, &job.audio, &job.subtitles}) {
    if (id->empty() || *id == "none") continue;
    const auto it =
        std::find_if(p.tracks.begin(), p.tracks.end(), [&](const Track& t) { return t.id == *id; });
    if (it == p.tracks.end())
      return Failure{"unsupported_selection", "The source has no track " + *id};
    if (std::find(chosen.begin(), chosen.end(), &*it) == chosen.end()) chosen.push_back(&*it);
  }
  if (chosen.empty()) return Failure{"unsupported_selection", "No track was chosen"};
  if (job.format == "vtt" && (chosen.size() != 1 || chosen[0]->type != "subtitle"))
    return Failure{"unsupported_selection", "A WebVTT file holds one subtitle track alone"};

  // Subtitle renditions of HLS open as inputs of their own.
  for (const Track* t : chosen) {
    if (t->subtitle_url.empty()) continue;
    auto in = open_input(access, t->subtitle_url, "hls", true, true);
    if (!in) return in.error();
    auto* mutable_track = const_cast<Track*>(t);
    p.inputs.push_back({std::move(*in), 0});
    mutable_track->input = p.inputs.size() - 1;
    mutable_track->streams.clear();
    AVFormatContext* ctx = p.inputs.back().ctx.get();
    for (unsigned s = 0; s < ctx->nb_streams; ++s) {
      if (ctx->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        mutable_track->streams.push_back(static_cast<int>(s));
        av_dict_set(&ctx->streams[s]->metadata, "language", t->language.c_str(), 0);
        break;
      }
    }
    if (mutable_track->streams.empty())
      return Failure{"unsupported_source", "The subtitle playlist holds no subtitles"};
  }

  std::vector<Selected> selected;
  for (const Track* t : chosen) {
    for (int s : t->streams) selected.push_back({t->input, s, t->language});
  }
  // Everything not chosen is left unread: the HLS and DASH demuxers then
  // fetch no segment of it.
  std::vector<bool> used(p.inputs.size(), false);
  for (std::size_t i = 0; i < p.inputs.size(); ++i) {
    AVFormatContext* ctx = p.inputs[i].ctx.get();
    for (unsigned s = 0; s < ctx->nb_streams; ++s) {
      const bool keep = std::any_of(selected.begin(), selected.end(), [&](const Selected& x) {
        return x.input == i && x.stream == static_cast<int>(s);
      });
      ctx->streams[s]->discard = keep ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
      if (keep) used[i] = true;
    }
  }

  // The runs before this one left pieces; this run writes the next one from
  // where they reach. A piece of another selection is not this download's.
  const std::string signature = selection_signature(job);
  std::vector<std::string> pieces;
  std::vector<std::int64_t> starts;
  std::int64_t resume_us = 0;
  if (job.resume && !p.live) {
    pieces = existing_pieces(job.output);
    resume_us = piece_starts(pieces, selected.size(), signature, starts);
  }
  remove_pieces(job.output, pieces.size() + 1);
  if (pieces.empty()) resume_us = 0;
  const std::string piece = piece_path(job.output, pieces.size() + 1);
  pieces.push_back(piece);
  starts.push_back(resume_us);

  AVFormatContext* raw_out = nullptr;
  if (avformat_alloc_output_context2(&raw_out, nullptr, "matroska", piece.c_str()) < 0 ||
      raw_out == nullptr)
    return Failure{"output_failed", "Cannot prepare the output file"};
  std::unique_ptr<AVFormatContext, OutputCloser> out(raw_out);
  av_dict_set(&out->metadata, kSelectionTag, signature.c_str(), 0);

  std::map<std::pair<std::size_t, int>, OutStream> map;
  for (const auto& sel : selected) {
    const AVStream* in = p.inputs[sel.input].ctx->streams[sel.stream];
    AVStream* st = avformat_new_stream(out.get(), nullptr);
    if (st == nullptr) return Failure{"output_failed", "Cannot add a stream to the file"};
    OutStream os;
    os.index = st->index;
    os.in_tb = in->time_base;
    os.is_video = in->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    avcodec_parameters_copy(st->codecpar, in->codecpar);
    st->codecpar->codec_tag = 0;
    st->time_base = in->time_base;
    const std::string language =
        iso639_2(!sel.language.empty() ? sel.language : meta(in->metadata, "language"));
    if (!language.empty()) av_dict_set(&st->metadata, "language", language.c_str(), 0);
    map.emplace(std::make_pair(sel.input, sel.stream), std::move(os));
  }
  const bool has_video =
      std::any_of(map.begin(), map.end(), [](const auto& m) { return m.second.is_video; });

  if (avio_open(&out->pb, piece.c_str(), AVIO_FLAG_WRITE) < 0)
    return Failure{"output_failed", "Cannot write " + job.output};
  AVDictionary* mux_options = nullptr;
  // Short clusters: a run cut off loses at most the last second it read.
  av_dict_set(&mux_options, "cluster_time_limit", "1000", 0);
  const int header = avformat_write_header(out.get(), &mux_options);
  av_dict_free(&mux_options);
  if (header < 0)
    return Failure{"output_failed", "The chosen tracks do not fit a " + job.format + " file"};

  const std::int64_t start_us = static_cast<std::int64_t>(job.start * AV_TIME_BASE);
  const std::int64_t end_us = job.end > 0 ? static_cast<std::int64_t>(job.end * AV_TIME_BASE) : 0;
  const std::int64_t record_us =
      p.live && job.record > 0 ? static_cast<std::int64_t>(job.record * AV_TIME_BASE) : 0;
  // Where this run takes its first packet, on the source's time line less its start.
  const std::int64_t from_us = start_us + resume_us;

  // Each input's first timestamp becomes 0 (plus its offset).
  std::vector<std::int64_t> base(p.inputs.size(), 0);
  for (std::size_t i = 0; i < p.inputs.size(); ++i) {
    AVFormatContext* ctx = p.inputs[i].ctx.get();
    base[i] = ctx->start_time != AV_NOPTS_VALUE ? ctx->start_time : 0;
    if (from_us > 0 && used[i]) {
      const std::int64_t target = base[i] + from_us - p.inputs[i].offset_us;
      avformat_seek_file(ctx, -1, INT64_MIN, target, target, 0);
    }
  }

  struct Pending {
    AVPacket* pkt = nullptr;
    std::int64_t at_us = 0;  // on the output's time line
    bool done = false;
  };
  std::vector<Pending> pending(p.inputs.size());
  for (std::size_t i = 0; i < p.inputs.size(); ++i) {
    pending[i].pkt = av_packet_alloc();
    pending[i].done = !used[i];
  }
  const auto free_pending = [&] {
    for (auto& pe : pending) av_packet_free(&pe.pkt);
  };

  Throttle throttle(access);
  const auto fill = [&](std::size_t i) -> int {
    Pending& pe = pending[i];
    AVFormatContext* ctx = p.inputs[i].ctx.get();
    while (true) {
      throttle.wait();
      if (g_abandon) return AVERROR_EXIT;
      av_packet_unref(pe.pkt);
      const int rc = av_read_frame(ctx, pe.pkt);
      if (rc < 0) {
        pe.done = true;
        return rc == AVERROR_EOF ? 0 : rc;
      }
      if (!map.contains({i, pe.pkt->stream_index})) continue;
      const AVRational tb = ctx->streams[pe.pkt->stream_index]->time_base;
      const std::int64_t ts = pe.pkt->pts != AV_NOPTS_VALUE ? pe.pkt->pts : pe.pkt->dts;
      const std::int64_t t = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, tb, AV_TIME_BASE_Q);
      pe.at_us = t - base[i] + p.inputs[i].offset_us;
      return 1;
    }
  };
  for (std::size_t i = 0; i < p.inputs.size(); ++i) {
    if (!pending[i].done) {
      const int rc = fill(i);
      if (rc < 0 && rc != AVERROR_EXIT) {
        free_pending();
        return failure_of(rc, access, "Reading the source");
      }
    }
  }

  // A resumed run takes what rounds to the resume point or later, so the
  // pieces meet without a gap or a packet twice (pieces keep milliseconds).
  const std::int64_t take_from = resume_us > 0 ? from_us - kHalfMsUs : start_us - 1000;
  std::int64_t written_until = resume_us;  // output time reached, microseconds
  std::int64_t last_flush = resume_us;
  std::int64_t first_at = INT64_MIN;
  auto last_progress = Clock::now();
  int status = 0;
  const auto report = [&] {
    emit(
        json{{"event", "progress"},
             {"completedDuration", std::to_string(std::max<std::int64_t>(0, written_until / 1000))},
             {"downloadedLength", std::to_string(access.bytes_read())}});
  };
  while (true) {
    if (g_abandon) {
      status = AVERROR_EXIT;
      break;
    }
    if (g_finish) break;
    std::size_t next = pending.size();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (pending[i].done) continue;
      if (next == pending.size() || pending[i].at_us < pending[next].at_us) next = i;
    }
    if (next == pending.size()) break;
    Pending& pe = pending[next];
    OutStream& os = map.at({next, pe.pkt->stream_index});
    bool take = true;
    if (take_from > 0 && pe.at_us < take_from) take = false;
    if (take && !os.started) {
      if (os.is_video && (pe.pkt->flags & AV_PKT_FLAG_KEY) == 0)
        take = false;
      else
        os.started = true;
    }
    if (end_us > 0 && pe.at_us >= end_us) {
      // This input is past the range; the others may still be before it.
      pe.done = true;
      continue;
    }
    if (take) {
      if (first_at == INT64_MIN) first_at = pe.at_us;
      if (record_us > 0 && pe.at_us - first_at >= record_us) break;
      const std::int64_t shift = start_us > 0 ? start_us : (p.live ? first_at : 0);
      AVPacket* pkt = pe.pkt;
      const AVRational in_tb = p.inputs[next].ctx->streams[pkt->stream_index]->time_base;
      const std::int64_t shift_in = av_rescale_q(
          base[next] - p.inputs[next].offset_us + shift - kPieceOffsetUs, AV_TIME_BASE_Q, in_tb);
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= shift_in;
      if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= shift_in;
      const bool keyframe = os.is_video && (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      av_packet_rescale_ts(pkt, in_tb, out->streams[os.index]->time_base);
      pkt->stream_index = os.index;
      pkt->pos = -1;
      const int rc = av_interleaved_write_frame(out.get(), pkt);
      if (rc < 0) {
        status = rc;
        break;
      }
      written_until = std::max(written_until, pe.at_us - shift);
      // What is muxed so far reaches the disk at each keyframe (or each
      // second without video): the point a later run can resume from.
      if (has_video ? keyframe : written_until - last_flush >= AV_TIME_BASE) {
        av_write_frame(out.get(), nullptr);
        avio_flush(out->pb);
        last_flush = written_until;
      }
    }
    const int rc = fill(next);
    if (rc < 0) {
      status = rc;
      break;
    }
    if (Clock::now() - last_progress >= kProgressEvery) {
      last_progress = Clock::now();
      report();
    }
  }
  free_pending();
  // A piece cut short is closed properly too: the next run resumes from it.
  const int trailer = av_write_trailer(out.get());
  avio_closep(&out->pb);
  out.reset();
  if (status == AVERROR_EXIT) return Failure{"abandoned", "The download was stopped"};
  if (status < 0) {
    return failure_of(status, access, "Reading the source");
  }
  if (trailer < 0) return Failure{"output_failed", "Cannot finish the file"};
  std::int64_t length = 0;
  if (auto failed = assemble(job, pieces, starts, length)) return failed;
  remove_pieces(job.output, 1);
  report();
  emit(json{{"event", "done"}, {"length", std::to_string(std::max<std::int64_t>(0, length))}});
  return std::nullopt;
}

double seconds_of(const json& raw, const char* key) {
  const std::string text = raw.value(key, "0");
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return std::isfinite(v) && v > 0 ? v : 0;
}

// The engine keeps the worker's standard input open while it wants the
// work: a line "finish" ends a recording, the end of input (the engine
// stopped it, or died) abandons the job.
void watch_engine() {
  std::string pending;
  char buf[256];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "finish") g_finish = true;
      if (line.starts_with("limit ")) g_limit = std::max(0LL, std::atoll(line.c_str() + 6));
    }
    if (pending.size() > 4096) pending.clear();
  }
  g_abandon = true;
}

// One run at a time writes a download's pieces: a worker whose engine was
// killed may still be closing its piece when the next engine starts another.
constexpr auto kPieceLockWait = std::chrono::seconds(30);

bool lock_pieces(const std::string& output) {
  const int fd = ::open((output + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto deadline = Clock::now() + kPieceLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (Clock::now() >= deadline || g_abandon) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;  // held until the process ends
}

std::optional<std::string> read_job_line() {
  std::string line;
  char c = 0;
  while (line.size() < 64 * 1024 * 1024) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

int run_media_worker(int, char**) {
  struct sigaction finish {};
  finish.sa_handler = on_finish_signal;
  ::sigaction(SIGUSR1, &finish, nullptr);
  struct sigaction abandon {};
  abandon.sa_handler = on_abandon_signal;
  ::sigaction(SIGTERM, &abandon, nullptr);
  ::sigaction(SIGINT, &abandon, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  av_log_set_level(AV_LOG_ERROR);

  const auto line = read_job_line();
  if (!line) {
    emit(json{{"event", "error"}, {"code", "probe_failed"}, {"message", "No job was given"}});
    return 2;
  }
  std::thread(watch_engine).detach();
  const json raw = json::parse(*line, nullptr, false);
  if (!raw.is_object()) {
    emit(json{{"event", "error"}, {"code", "probe_failed"}, {"message", "The job is unreadable"}});
    return 2;
  }
  Job job;
  job.mode = raw.value("mode", "probe");
  job.kind = raw.value("kind", "");
  job.url = raw.value("url", "");
  job.contexts = raw.value("contexts", json::array());
  job.input = raw.value("input", json::object());
  job.video = raw.value("video", "");
  job.audio = raw.value("audio", "");
  job.subtitles = raw.value("subtitles", "");
  job.format = raw.value("format", "mp4");
  job.output = raw.value("output", "");
  job.start = seconds_of(raw, "start");
  job.end = seconds_of(raw, "end");
  job.record = seconds_of(raw, "record");
  job.resume = raw.value("resume", false);
  if (const auto limit = raw.find("limit"); limit != raw.end() && limit->is_number_integer())
    g_limit = std::max<std::int64_t>(0, limit->get<std::int64_t>());

  // The written file gets the user's umask, not the engine's private one.
  if (const auto mask = raw.find("umask"); mask != raw.end() && mask->is_number_unsigned()) {
    ::umask(static_cast<mode_t>(mask->get<unsigned>() & 0777));
  }
  Access access;
  fill_access(access, job, raw);
  avformat_network_init();
  auto presentation = open_presentation(access, job, job.mode == "download");
  if (!presentation) {
    emit(json{{"event", "error"},
              {"code", presentation.error().code},
              {"message", presentation.error().message}});
    avformat_network_deinit();
    return 1;
  }
  emit(json{{"event", "probe"},
            {"protocol", presentation->protocol},
            {"live", presentation->live ? "true" : "false"},
            {"duration", std::to_string(presentation->duration_ms)},
            {"tracks", tracks_json(*presentation)}});
  int code = 0;
  if (job.mode == "download" && !lock_pieces(job.output)) {
    emit(json{{"event", "error"},
              {"code", "output_failed"},
              {"message", "Another run of this download does not end"}});
    code = 1;
  } else if (job.mode == "download") {
    if (auto failed = download(access, job, *presentation)) {
      emit(json{{"event", "error"}, {"code", failed->code}, {"message", failed->message}});
      code = 1;
    }
  }
  presentation->inputs.clear();
  avformat_network_deinit();
  return code;
}

}  // namespace vantoro::media
