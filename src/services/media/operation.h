#pragma once
// What a probe found and what became of it: the presentation offered to the
// extension (tracks, formats, default selection) and the operation record that
// moves through its states and is kept in the media operations journal.
//
//   auto presentation = media::build_presentation(task, media::Format::Mp4);
//   if (auto ok = media::validate_selection(*presentation, selection); !ok) ...
//   std::string text = media::write_operation(operation);     // the journal form
//   auto back = media::read_operation(text);
//
// Journal form: compact JSON, every key in declaration order, absent values as
// null. Reading skips unknown members of an operation (a later version may add
// some) but refuses them in a presentation or a track.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_io/reader.h"
#include "services/media/errors.h"
#include "services/media/records.h"
#include "services/media/uuid.h"

namespace kestrune::aria2 {
struct Aria2Task;
}

namespace kestrune::media {

// In this order: probing and ready still wait (and can expire); probing,
// ready and starting count as active.
enum class OperationState : std::uint8_t { Probing, Ready, Starting, Submitted, Cancelled, Failed };

[[nodiscard]] std::string_view operation_state_text(OperationState state);  // "probing", ...
[[nodiscard]] std::optional<OperationState> operation_state_from_text(std::string_view text);

// One stream of a presentation, as the engine reported it.
struct Track {
  std::string id;    // 1 to 128 bytes, unique in its presentation
  std::string type;  // "video", "audio", "muxed" or "subtitle"
  std::string language;
  std::string codec;
  std::uint64_t width = 0;  // each at most 2^53 - 1
  std::uint64_t height = 0;
  std::uint64_t bandwidth = 0;
  double frame_rate = 0;  // finite, 0 to 1000
  friend bool operator==(const Track&, const Track&) = default;
};

struct Presentation {
  SourceKind kind = SourceKind::Hls;
  std::string title;
  bool live = false;
  std::optional<std::uint64_t> duration_ms;  // none when the engine reports 0
  std::optional<std::uint64_t> size;         // never set by build_presentation
  std::vector<Track> tracks;                 // at most 256, in the engine's order
  std::vector<Format> formats;               // mp4, mkv, and vtt with a subtitle track
  Selection defaults;                        // the engine's own choice, valid
  friend bool operator==(const Presentation&, const Presentation&) = default;
};

// One probe. Times are Unix milliseconds.
struct Operation {
  Uuid id;
  std::string fingerprint;  // SHA-256 of the probe request, lower-case hexadecimal
  std::int64_t expires_at = 0;
  std::int64_t retain_until = 0;
  std::string gid;  // the engine task of the probe and later of the download
  OperationState state = OperationState::Probing;
  Format format = Format::Mp4;
  std::optional<Presentation> presentation;
  std::optional<Selection> selection;
  std::optional<Uuid> submission_id;
  std::optional<MediaErrorCode> error;
  std::vector<Uuid> capture_ids;  // sorted, without repeats
  friend bool operator==(const Operation&, const Operation&) = default;
};

// The presentation of a probed task (paused, media state "awaiting-selection").
// unsupported_source: no media record, an unknown protocol, over 256 tracks;
// probe_failed: a track or a figure the engine sent that cannot be used;
// unsupported_selection: the engine's own defaults do not fit.
[[nodiscard]] MediaResult<Presentation> build_presentation(const aria2::Aria2Task& task,
                                                           Format format);

// Whether `selection` can be applied to `presentation`; unsupported_selection if not.
[[nodiscard]] MediaResult<void> validate_selection(const Presentation& presentation,
                                                   const Selection& selection);

// The journal form of an operation, and its reader (only white space may follow).
[[nodiscard]] std::string write_operation(const Operation& operation);
[[nodiscard]] record_io::ReadResult<Operation> read_operation(std::string_view text);

// The view form of a presentation: the same eight keys in byte order of the
// keys, frameRate null when it is not finite.
[[nodiscard]] nlohmann::json presentation_view_json(const Presentation& presentation);

const record_io::EnumDesc& json_enum(const OperationState*);
const record_io::RecordDesc& json_record(const Track*);
const record_io::RecordDesc& json_record(const Presentation*);
const record_io::RecordDesc& json_record(const Operation*);

}  // namespace kestrune::media
