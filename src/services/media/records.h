#pragma once
// The records the browser extension sends for a media capture, the probe
// request and the submit request, with their strict readers and the compact
// writers whose texts go to the engine, into the journal and into a probe's
// fingerprint.
//
//   auto request = media::read_probe_request(body);   // any refusal: unsupported_source
//   std::string plan = media::write_input_plan(request->source.input);   // "media-input"
//   std::string digest = media::probe_request_fingerprint(*request);     // 64 hex digits
//
// Reading is strict: unknown and repeated keys are refused, JSON null only
// where a member allows it, integers only in range and without a fraction or
// exponent, enumerations by their exact text (or {"hls": null}), identifiers
// in any UUID form; only white space may follow the value. A record may also be
// given as an array of its values in declaration order.
//
// Writing is compact: no white space, members in declaration order, every
// member written (absent track identifiers as null, absent times as 0),
// only " \ and U+0000..U+001F escaped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_io/reader.h"
#include "services/media/uuid.h"

namespace kestrune::media {

enum class SourceKind : std::uint8_t { Hls, Dash, Collection };
enum class Format : std::uint8_t { Mp4, Mkv, Vtt };

[[nodiscard]] std::string_view source_kind_text(SourceKind kind);  // "hls", "dash", "collection"
[[nodiscard]] std::optional<SourceKind> source_kind_from_text(std::string_view text);
[[nodiscard]] std::string_view format_text(Format format);  // "mp4", "mkv", "vtt"
[[nodiscard]] std::optional<Format> format_from_text(std::string_view text);

struct RequestHeader {
  std::string name;
  std::string value;
  friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

// The headers the browser sent for one URL.
struct RequestContext {
  std::string url;
  std::vector<RequestHeader> headers;
  friend bool operator==(const RequestContext&, const RequestContext&) = default;
};

struct CapturedManifest {
  std::string url;
  std::string content;
  friend bool operator==(const CapturedManifest&, const CapturedManifest&) = default;
};

struct InputTrack {
  std::string id;
  std::string type;  // "video", "audio", "muxed", "subtitle" (checked by validation)
  std::vector<std::string> urls;
  std::uint64_t offset_ms = 0;
  friend bool operator==(const InputTrack&, const InputTrack&) = default;
};

struct InputKey {
  std::string url;  // may be empty
  std::string key;  // 32 hexadecimal digits (checked by validation)
  std::string iv;   // empty or 32 hexadecimal digits
  friend bool operator==(const InputKey&, const InputKey&) = default;
};

// What the browser has already captured of a source; empty lists by default.
struct InputPlan {
  std::vector<CapturedManifest> manifests;
  std::vector<InputTrack> tracks;
  std::vector<InputKey> keys;
  friend bool operator==(const InputPlan&, const InputPlan&) = default;
};

struct Source {
  std::string url;
  SourceKind kind = SourceKind::Hls;
  std::string page_url;
  std::string title;
  std::string filename;
  std::string mime;
  std::vector<RequestContext> request_contexts;
  InputPlan input;  // absent in the request: the empty plan
  friend bool operator==(const Source&, const Source&) = default;
};

// The body of POST /probes.
struct ProbeRequest {
  Uuid id;
  Source source;
  friend bool operator==(const ProbeRequest&, const ProbeRequest&) = default;
};

// The tracks, container and time range chosen for a download. A track
// identifier left out (or null) chooses no track of that kind.
struct Selection {
  std::optional<std::string> video_id;
  std::optional<std::string> audio_id;
  std::optional<std::string> subtitle_id;
  Format format = Format::Mp4;
  std::uint32_t record_time_seconds = 0;  // required in the JSON form
  std::uint32_t start_time_seconds = 0;
  std::uint32_t end_time_seconds = 0;
  friend bool operator==(const Selection&, const Selection&) = default;
};

// The body of POST /probes/{id}/submit.
struct SubmitRequest {
  Uuid submission_id;
  Selection selection;
  friend bool operator==(const SubmitRequest&, const SubmitRequest&) = default;
};

// --- readers: the record, or the JSON reader's reason (never shown to the extension)

// A request body. Strings that are not valid UTF-8 are refused.
[[nodiscard]] record_io::ReadResult<ProbeRequest> read_probe_request(std::string_view body);
[[nodiscard]] record_io::ReadResult<SubmitRequest> read_submit_request(std::string_view body);
// Texts the program wrote itself: a journalled selection, a task's "media-input".
[[nodiscard]] record_io::ReadResult<Selection> read_stored_selection(std::string_view text);
[[nodiscard]] record_io::ReadResult<InputPlan> read_stored_input_plan(std::string_view text);

// --- writers: compact JSON text in UTF-8

[[nodiscard]] std::string write_input_plan(const InputPlan& plan);
[[nodiscard]] std::string write_selection(const Selection& selection);
// The identifier in its 36-character lower-case form, texts as received.
[[nodiscard]] std::string write_probe_request(const ProbeRequest& request);
// Lower-case hexadecimal SHA-256 of write_probe_request: a probe's fingerprint.
[[nodiscard]] std::string probe_request_fingerprint(const ProbeRequest& request);

// --- record descriptions for json/reader.h (found by argument-dependent lookup)
const record_io::EnumDesc& json_enum(const SourceKind*);
const record_io::EnumDesc& json_enum(const Format*);
const record_io::RecordDesc& json_record(const RequestHeader*);
const record_io::RecordDesc& json_record(const RequestContext*);
const record_io::RecordDesc& json_record(const CapturedManifest*);
const record_io::RecordDesc& json_record(const InputTrack*);
const record_io::RecordDesc& json_record(const InputKey*);
const record_io::RecordDesc& json_record(const InputPlan*);
const record_io::RecordDesc& json_record(const Source*);
const record_io::RecordDesc& json_record(const ProbeRequest*);
const record_io::RecordDesc& json_record(const Selection*);
const record_io::RecordDesc& json_record(const SubmitRequest*);

}  // namespace kestrune::media
