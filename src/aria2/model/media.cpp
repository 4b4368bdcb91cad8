#include "aria2/model/media.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2MediaTrack*) {
  using T = Aria2MediaTrack;
  static const json::RecordDesc desc{"Aria2MediaTrack",
                                     {
                                         json::field<&T::id>("id"),
                                         json::field<&T::type>("type"),
                                         json::field<&T::language>("language"),
                                         json::field<&T::codec>("codec"),
                                         json::field<&T::width>("width"),
                                         json::field<&T::height>("height"),
                                         json::field<&T::bandwidth>("bandwidth"),
                                         json::field<&T::frame_rate>("frameRate", json::defaulted),
                                         json::field<&T::selected>("selected"),
                                     }};
  return desc;
}

const json::RecordDesc& json_record(const Aria2Media*) {
  using M = Aria2Media;
  static const json::RecordDesc desc{
      "Aria2Media",
      {
          json::field<&M::state>("state"),
          json::field<&M::protocol>("protocol"),
          json::field<&M::live>("live"),
          json::field<&M::duration>("duration"),
          json::field<&M::completed_duration>("completedDuration"),
          json::field<&M::downloaded_length>("downloadedLength"),
          json::field<&M::length_known>("lengthKnown"),
          json::field<&M::progress>("progress", json::omit_when_absent),
          json::field<&M::error>("error"),
          json::field<&M::tracks>("tracks"),
          json::field<&M::error_code>("errorCode", json::defaulted),
      }};
  return desc;
}

std::size_t aria2_media_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2Media*>(nullptr)).field_index(key);
}

std::size_t aria2_media_track_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2MediaTrack*>(nullptr)).field_index(key);
}

json::ReadResult<std::optional<Aria2Media>> read_aria2_media_json(std::string_view text) {
  return json::read_text<std::optional<Aria2Media>>(text);
}

json::ReadResult<std::optional<Aria2Media>> aria2_media_from_value(nlohmann::json&& value) {
  return json::read_value<std::optional<Aria2Media>>(std::move(value));
}

json::ReadResult<std::vector<Aria2MediaTrack>> read_aria2_media_tracks_json(std::string_view text) {
  return json::read_text<std::vector<Aria2MediaTrack>>(text);
}

json::ReadResult<std::vector<Aria2MediaTrack>> aria2_media_tracks_from_value(
    nlohmann::json&& value) {
  return json::read_value<std::vector<Aria2MediaTrack>>(std::move(value));
}

void write_aria2_media_json(json::ObjectWriter& object, const std::optional<Aria2Media>& media) {
  object.member("media", media);
}

void write_media_tracks_json(json::ObjectWriter& media,
                             const std::vector<Aria2MediaTrack>& tracks) {
  media.member("tracks", tracks);
}

nlohmann::json aria2_media_to_value(const Aria2Media& media) {
  return json::to_value(media);
}

void aria2_media_tracks_to_value(nlohmann::json& media,
                                 const std::vector<Aria2MediaTrack>& tracks) {
  media["tracks"] = json::to_value(tracks);
}

void json_value_put_aria2_media(nlohmann::json& task, const std::optional<Aria2Media>& media) {
  task["media"] = json::to_value(media);
}

}  // namespace kestrune::aria2
