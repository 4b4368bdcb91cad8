#pragma once
// The streaming-media part of an engine task (the engine's `media` extension).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

struct Aria2MediaTrack {
  std::string id;
  std::string type;  // "video", "audio", "muxed", "subtitle"
  std::string language;
  std::string codec;
  std::string width;
  std::string height;
  std::string bandwidth;
  std::string frame_rate;  // empty when the engine sends none
  std::string selected;
};

struct Aria2Media {
  std::string state;     // e.g. "awaiting-selection"
  std::string protocol;  // "hls", "dash", "collection"
  std::string live;
  std::string duration;
  std::string completed_duration;
  std::string downloaded_length;
  std::string length_known;
  std::optional<std::string> progress;  // left out of the output when absent
  std::string error;
  std::vector<Aria2MediaTrack> tracks;
  std::string error_code;  // empty when the engine sends none
};

const record_io::RecordDesc& json_record(const Aria2MediaTrack*);
const record_io::RecordDesc& json_record(const Aria2Media*);

// Field number 0..10 (11 to skip) and 0..8 (9 to skip).
[[nodiscard]] std::size_t aria2_media_field_index(std::string_view key);
[[nodiscard]] std::size_t aria2_media_track_field_index(std::string_view key);

// Null gives no media part.
[[nodiscard]] record_io::ReadResult<std::optional<Aria2Media>> read_aria2_media_json(
    std::string_view text);
[[nodiscard]] record_io::ReadResult<std::optional<Aria2Media>> aria2_media_from_value(
    nlohmann::json&& value);
[[nodiscard]] record_io::ReadResult<std::vector<Aria2MediaTrack>> read_aria2_media_tracks_json(
    std::string_view text);
[[nodiscard]] record_io::ReadResult<std::vector<Aria2MediaTrack>> aria2_media_tracks_from_value(
    nlohmann::json&& value);

// The member `media`: the media object, or null when absent (the task monitor's payloads
// start with it; a task view leaves the member out instead).
void write_aria2_media_json(record_io::ObjectWriter& object,
                            const std::optional<Aria2Media>& media);
// The member `tracks` of a media object.
void write_media_tracks_json(record_io::ObjectWriter& media,
                             const std::vector<Aria2MediaTrack>& tracks);
[[nodiscard]] nlohmann::json aria2_media_to_value(const Aria2Media& media);
// Sets the member `tracks` of a media value.
void aria2_media_tracks_to_value(nlohmann::json& media, const std::vector<Aria2MediaTrack>& tracks);
// Sets the member `media` of a task value, null when absent.
void json_value_put_aria2_media(nlohmann::json& task, const std::optional<Aria2Media>& media);

}  // namespace kestrune::aria2
