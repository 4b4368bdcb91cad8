/*
 * Ties the media structs to their JSON form. Two static tables pair struct members with JSON keys,
 * and the readers, writers and key lookups hand the work to record_io, which is given only the C++
 * type. Parsing starts from text or from an already parsed value; output goes to an open object
 * writer or into a JSON value. A new member therefore needs a table entry here, not new parsing
 * code.
 */
#include "aria2/model/media.h"

namespace kestrune::aria2 {

// The pointer is unnamed and never followed: its type alone picks the overload, so callers can
// pass null.
const record_io::RecordDesc& json_record(const Aria2MediaTrack*) {
  using T = Aria2MediaTrack;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const record_io::RecordDesc desc{
      "Aria2MediaTrack",
      {
          record_io::field<&T::id>("id"),
          record_io::field<&T::type>("type"),
          record_io::field<&T::language>("language"),
          record_io::field<&T::codec>("codec"),
          record_io::field<&T::width>("width"),
          record_io::field<&T::height>("height"),
          record_io::field<&T::bandwidth>("bandwidth"),
          record_io::field<&T::frame_rate>("frameRate", record_io::defaulted),
          record_io::field<&T::selected>("selected"),
      }};
  return desc;
}

const record_io::RecordDesc& json_record(const Aria2Media*) {
  using M = Aria2Media;
  // Order counts here: a key's number is its place in this list, `state` being 0 and `errorCode`
  // 10. An entry put in the middle shifts the numbers after it, and one more entry moves the skip
  // number from 11 to 12.
  static const record_io::RecordDesc desc{
      "Aria2Media",
      {
          record_io::field<&M::state>("state"),
          record_io::field<&M::protocol>("protocol"),
          record_io::field<&M::live>("live"),
          record_io::field<&M::duration>("duration"),
          record_io::field<&M::completed_duration>("completedDuration"),
          record_io::field<&M::downloaded_length>("downloadedLength"),
          record_io::field<&M::length_known>("lengthKnown"),
          record_io::field<&M::progress>("progress", record_io::omit_when_absent),
          record_io::field<&M::error>("error"),
          record_io::field<&M::tracks>("tracks"),
          record_io::field<&M::error_code>("errorCode", record_io::defaulted),
      }};
  return desc;
}

std::size_t aria2_media_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2Media*>(nullptr)).field_index(key);
}

std::size_t aria2_media_track_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2MediaTrack*>(nullptr)).field_index(key);
}

record_io::ReadResult<std::optional<Aria2Media>> read_aria2_media_json(std::string_view text) {
  return record_io::read_text<std::optional<Aria2Media>>(text);
}

record_io::ReadResult<std::optional<Aria2Media>> aria2_media_from_value(nlohmann::json&& value) {
  return record_io::read_value<std::optional<Aria2Media>>(std::move(value));
}

record_io::ReadResult<std::vector<Aria2MediaTrack>> read_aria2_media_tracks_json(
    std::string_view text) {
  return record_io::read_text<std::vector<Aria2MediaTrack>>(text);
}

record_io::ReadResult<std::vector<Aria2MediaTrack>> aria2_media_tracks_from_value(
    nlohmann::json&& value) {
  // The move hands the value over to the reader, so a caller should not count on its contents
  // afterwards.
  return record_io::read_value<std::vector<Aria2MediaTrack>>(std::move(value));
}

void write_aria2_media_json(record_io::ObjectWriter& object,
                            const std::optional<Aria2Media>& media) {
  object.member("media", media);
}

void write_media_tracks_json(record_io::ObjectWriter& media,
                             const std::vector<Aria2MediaTrack>& tracks) {
  media.member("tracks", tracks);
}

nlohmann::json aria2_media_to_value(const Aria2Media& media) {
  return record_io::to_value(media);
}

void aria2_media_tracks_to_value(nlohmann::json& media,
                                 const std::vector<Aria2MediaTrack>& tracks) {
  // Replaces an existing `tracks`. A null `media` becomes an object first, while an array or a
  // string makes operator[] throw.
  media["tracks"] = record_io::to_value(tracks);
}

void json_value_put_aria2_media(nlohmann::json& task, const std::optional<Aria2Media>& media) {
  // The key is set even without media, so a reader finds null here, not a missing member.
  task["media"] = record_io::to_value(media);
}

}  // namespace kestrune::aria2
