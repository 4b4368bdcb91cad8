/*
 * Turns what the download engine reports about a media source into a checked Presentation, judges
 * track selections against it, and defines how operations are written as JSON. build_presentation
 * first rejects malformed engine data, then converts the tracks, derives default choices and puts
 * those through validate_selection, so a presentation it returns has usable defaults. The
 * descriptors in the second half tie struct members to JSON names. The journal's text and the
 * presentation view both come from them, so renaming a key there affects stored records as well as
 * output.
 */
#include "services/media/operation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "aria2/model/task.h"
#include "record_io/writer.h"

namespace kestrune::media {

namespace {

using kestrune::record_io::field;
using kestrune::record_io::UnknownKeys;

// A text's position is the numeric value of its OperationState, since the functions below cast
// between the two. The texts must follow the enum's order, and changing one makes stored records
// that use it unreadable.
constexpr std::array<std::string_view, 6> kStateTexts{"probing",   "ready",     "starting",
                                                      "submitted", "cancelled", "failed"};

// The limit is inclusive: 256 tracks are accepted, 257 make the source unsupported.
constexpr std::size_t kMaxEngineTracks = 256;
constexpr std::size_t kMaxEngineTrackIdBytes = 128;
constexpr double kMaxFrameRate = 1000;
// 365 days: the longest recording or range a selection may ask for.
constexpr std::uint32_t kMaxSelectionSeconds = 31'536'000;

// validate_selection compares against these same literal texts, so a new type needs a decision
// there as well.
bool is_track_type(std::string_view type) {
  return type == "video" || type == "audio" || type == "muxed" || type == "subtitle";
}

// The text after the last "/" or "\" (the whole text when it has neither).
std::string last_path_component(std::string_view path) {
  // "/dl/clip.mp4" gives "clip.mp4". A path that ends in a separator gives an empty text, not the
  // folder's name.
  const std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(path);
  return std::string(path.substr(cut + 1));
}

// Decimal floating-point text (one leading "+" allowed): finite, 0 to 1000.
// The engine sends no frame rate for tracks without pictures (audio,
// subtitles); the empty text is 0 then, not a failed probe.
std::optional<double> parse_frame_rate(std::string_view text) {
  if (text.empty()) return 0.0;
  // std::from_chars does not accept a leading plus, so one is removed first. "+29.97" gives 29.97;
  // "+" alone and "++30" are refused.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be used up: "30fps" parses as 30 but stops at the "f", so it is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // std::from_chars also accepts "inf" and "nan". A NaN would pass both range comparisons, since
  // each is false for it, so the finite check is needed.
  if (!std::isfinite(value) || value < 0 || value > kMaxFrameRate) return std::nullopt;
  return value;
}

// The first track of `type` that the engine marked selected.
std::optional<std::string> first_selected(const std::vector<aria2::Aria2MediaTrack>& tracks,
                                          std::string_view type) {
  for (const auto& track : tracks) {
    if (track.type == type && track.selected == "true") return track.id;
  }
  return std::nullopt;
}

// The pointer leads into presentation.tracks and is valid only while that vector is left
// unchanged. With duplicate ids the first track wins, though build_presentation lets no duplicates
// through.
const Track* find_track(const Presentation& presentation, const std::string& id) {
  for (const Track& track : presentation.tracks) {
    if (track.id == id) return &track;
  }
  return nullptr;
}

}  // namespace

// A value outside 0 to 5, such as one cast from a bad number, makes at() throw std::out_of_range
// instead of reading past the array.
std::string_view operation_state_text(OperationState state) {
  return kStateTexts.at(static_cast<std::size_t>(state));
}

// The match is exact and case-sensitive: "ready" gives the second state, "Ready" gives nothing.
std::optional<OperationState> operation_state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<OperationState>(i);
  }
  return std::nullopt;
}

// ---- build_presentation ---------------------------------------------------------------

MediaResult<Presentation> build_presentation(const aria2::Aria2Task& task, Format format) {
  // The error code tells two cases apart: UnsupportedSource for a task without media data, with an
  // unknown protocol or with too many tracks, and ProbeFailed for tracks or a live flag that are
  // malformed. The final check of the defaults can add UnsupportedSelection.
  Presentation out;
  out.title = task.files.empty() ? std::string("Media") : last_path_component(task.files[0].path);

  if (!task.media) return std::unexpected(MediaErrorCode::UnsupportedSource);
  const aria2::Aria2Media& media = *task.media;
  const auto kind = source_kind_from_text(media.protocol);
  if (!kind) return std::unexpected(MediaErrorCode::UnsupportedSource);
  if (media.tracks.size() > kMaxEngineTracks)
    return std::unexpected(MediaErrorCode::UnsupportedSource);

  // The set holds views into media.tracks instead of copies, which works because task is const and
  // outlives the set.
  std::unordered_set<std::string_view> ids;
  for (const auto& track : media.tracks) {
    // Ids must be unique because a selection names its tracks by id alone, and find_track would
    // never reach a second track with the same one.
    if (!ids.insert(track.id).second) return std::unexpected(MediaErrorCode::ProbeFailed);
    if (track.id.empty() || track.id.size() > kMaxEngineTrackIdBytes) {
      return std::unexpected(MediaErrorCode::ProbeFailed);
    }
    if (!is_track_type(track.type)) return std::unexpected(MediaErrorCode::ProbeFailed);
  }
  // The flag arrives as text, and only these two spellings count. Without this check, a value like
  // "1" would silently be taken as not live further down.
  if (media.live != "true" && media.live != "false") {
    return std::unexpected(MediaErrorCode::ProbeFailed);
  }
  // An unreadable duration passes on the parser's own error code, whereas an unreadable width,
  // height or bandwidth below becomes ProbeFailed.
  const auto duration = parse_safe_integer(media.duration);
  if (!duration) return std::unexpected(duration.error());

  out.kind = *kind;
  out.tracks.reserve(media.tracks.size());
  bool has_subtitles = false;
  for (const auto& engine_track : media.tracks) {
    const auto width = parse_safe_integer(engine_track.width);
    const auto height = parse_safe_integer(engine_track.height);
    const auto bandwidth = parse_safe_integer(engine_track.bandwidth);
    const auto frame_rate = parse_frame_rate(engine_track.frame_rate);
    if (!width || !height || !bandwidth || !frame_rate) {
      return std::unexpected(MediaErrorCode::ProbeFailed);
    }
    out.tracks.push_back(Track{.id = engine_track.id,
                               .type = engine_track.type,
                               .language = engine_track.language,
                               .codec = engine_track.codec,
                               .width = *width,
                               .height = *height,
                               .bandwidth = *bandwidth,
                               .frame_rate = *frame_rate});
    has_subtitles = has_subtitles || engine_track.type == "subtitle";
  }

  // This list decides what may be selected: validate_selection refuses a format that is missing
  // from it. Vtt is therefore refused for a source without subtitle tracks.
  out.formats = {Format::Mp4, Format::Mkv};
  if (has_subtitles) out.formats.push_back(Format::Vtt);

  // One selected muxed track may stand for both the video and the audio.
  out.defaults.video_id = first_selected(media.tracks, "video");
  // Video and audio fall back to a muxed track independently of each other. If the engine selected
  // video "v1" and muxed "m1" but no audio, the defaults become v1 and m1; that pair mixes a muxed
  // track with a separate one, so the check at the end refuses it.
  if (!out.defaults.video_id) out.defaults.video_id = first_selected(media.tracks, "muxed");
  out.defaults.audio_id = first_selected(media.tracks, "audio");
  if (!out.defaults.audio_id) out.defaults.audio_id = first_selected(media.tracks, "muxed");
  out.defaults.subtitle_id = first_selected(media.tracks, "subtitle");
  // The requested format is taken over unchecked and judged at the end. A Vtt request passes only
  // if the engine selected a subtitle and no video, audio or muxed track.
  out.defaults.format = format;

  out.live = media.live == "true";
  // A duration of 0 leaves duration_ms unset instead of storing a length of zero.
  if (*duration != 0) out.duration_ms = *duration;

  // The defaults obey the same rules as any other selection. A source with no tracks, or with none
  // marked selected, fails here because no id was set.
  if (auto valid = validate_selection(out, out.defaults); !valid) {
    return std::unexpected(valid.error());
  }
  return out;
}

// ---- validate_selection ---------------------------------------------------------------

MediaResult<void> validate_selection(const Presentation& presentation, const Selection& selection) {
  const auto refuse = [] { return std::unexpected(MediaErrorCode::UnsupportedSelection); };
  // Vtt holds subtitles only, so it needs a subtitle id and tolerates neither of the other two.
  if (selection.format == Format::Vtt &&
      (selection.video_id || selection.audio_id || !selection.subtitle_id)) {
    return refuse();
  }
  if (std::find(presentation.formats.begin(), presentation.formats.end(), selection.format) ==
      presentation.formats.end()) {
    return refuse();
  }
  // All three values may be exactly 31,536,000 seconds; one more is refused.
  if (selection.record_time_seconds > kMaxSelectionSeconds ||
      selection.start_time_seconds > kMaxSelectionSeconds ||
      selection.end_time_seconds > kMaxSelectionSeconds) {
    return refuse();
  }
  // An end of 0 means that no end was given. Start 60 with end 0 passes, start 60 with end 61
  // passes, and start 60 with end 60 is refused as empty.
  if (selection.end_time_seconds != 0 &&
      selection.end_time_seconds <= selection.start_time_seconds) {
    return refuse();
  }
  // A range makes sense only for a single recording that is already complete. The next check is
  // the counterpart: a recording time is accepted only for a live source.
  if ((presentation.live || presentation.kind == SourceKind::Collection) &&
      (selection.start_time_seconds != 0 || selection.end_time_seconds != 0)) {
    return refuse();
  }
  if (!presentation.live && selection.record_time_seconds != 0) return refuse();
  if (!selection.video_id && !selection.audio_id && !selection.subtitle_id) return refuse();
  if (presentation.tracks.empty()) return refuse();

  // A null pointer means either that no id was given or that the id is unknown. The checks below
  // therefore test the id first and refuse only the second case.
  const Track* video = selection.video_id ? find_track(presentation, *selection.video_id) : nullptr;
  const Track* audio = selection.audio_id ? find_track(presentation, *selection.audio_id) : nullptr;
  if (selection.video_id &&
      (video == nullptr || (video->type != "video" && video->type != "muxed"))) {
    return refuse();
  }
  if (selection.audio_id &&
      (audio == nullptr || (audio->type != "audio" && audio->type != "muxed"))) {
    return refuse();
  }
  if (selection.subtitle_id) {
    const Track* subtitle = find_track(presentation, *selection.subtitle_id);
    if (subtitle == nullptr || subtitle->type != "subtitle") return refuse();
  }
  // A muxed track carries both: it cannot be combined with a separate track.
  if (video != nullptr && audio != nullptr && *selection.video_id != *selection.audio_id &&
      (video->type == "muxed" || audio->type == "muxed")) {
    return refuse();
  }
  return {};
}

// ---- the journal form -------------------------------------------------------------------

const kestrune::record_io::EnumDesc& json_enum(const OperationState*) {
  // The pointer parameter has no name because only its type matters: it picks the overload. The
  // descriptor is built on the first call, which C++ makes thread-safe for a local static, and is
  // shared afterwards.
  static const kestrune::record_io::EnumDesc desc =
      kestrune::record_io::enumeration<OperationState>({kStateTexts[0], kStateTexts[1],
                                                        kStateTexts[2], kStateTexts[3],
                                                        kStateTexts[4], kStateTexts[5]});
  return desc;
}

// These names appear in the stored record and, through presentation_view_json, in the view as
// well. Unknown members are refused here, unlike in the surrounding operation, so a record with an
// extra track member does not load in a build that lacks it.
const kestrune::record_io::RecordDesc& json_record(const Track*) {
  static const kestrune::record_io::RecordDesc desc{"Track",
                                                    {
                                                        field<&Track::id>("id"),
                                                        field<&Track::type>("type"),
                                                        field<&Track::language>("language"),
                                                        field<&Track::codec>("codec"),
                                                        field<&Track::width>("width"),
                                                        field<&Track::height>("height"),
                                                        field<&Track::bandwidth>("bandwidth"),
                                                        field<&Track::frame_rate>("frameRate"),
                                                    },
                                                    UnknownKeys::Refuse};
  return desc;
}

// Refuses unknown members just as Track does. Since an operation contains a presentation, a fault
// in here makes the whole operation unreadable, and the journal's load then quarantines its row.
const kestrune::record_io::RecordDesc& json_record(const Presentation*) {
  static const kestrune::record_io::RecordDesc desc{
      "Presentation",
      {
          field<&Presentation::kind>("kind"),
          field<&Presentation::title>("title"),
          field<&Presentation::live>("live"),
          field<&Presentation::duration_ms>("durationMs"),
          field<&Presentation::size>("size"),
          field<&Presentation::tracks>("tracks"),
          field<&Presentation::formats>("formats"),
          field<&Presentation::defaults>("defaults"),
      },
      UnknownKeys::Refuse};
  return desc;
}

// These names occur only in the stored form; probe_view_json picks its own keys, such as expiresAt
// for expires_at. Of all members, only capture_ids is marked as defaulted.
const kestrune::record_io::RecordDesc& json_record(const Operation*) {
  // Unknown members are skipped: a record written by a later version still loads.
  static const kestrune::record_io::RecordDesc desc{
      "Operation",
      {
          field<&Operation::id>("id"),
          field<&Operation::fingerprint>("fingerprint"),
          field<&Operation::expires_at>("expires_at"),
          field<&Operation::retain_until>("retain_until"),
          field<&Operation::gid>("gid"),
          field<&Operation::state>("state"),
          field<&Operation::format>("format"),
          field<&Operation::presentation>("presentation"),
          field<&Operation::selection>("selection"),
          field<&Operation::submission_id>("submission_id"),
          field<&Operation::error>("error"),
          field<&Operation::capture_ids>("capture_ids", kestrune::record_io::defaulted),
      }};
  return desc;
}

std::string write_operation(const Operation& operation) {
  return kestrune::record_io::to_text(operation);
}

// Damaged text is reported through the result, and the journal's load uses that error's text as
// the reason for quarantining the row.
kestrune::record_io::ReadResult<Operation> read_operation(std::string_view text) {
  return kestrune::record_io::read_text<Operation>(text);
}

nlohmann::json presentation_view_json(const Presentation& presentation) {
  nlohmann::json view = kestrune::record_io::to_value(presentation);
  auto& tracks = view["tracks"];
  for (std::size_t i = 0; i < presentation.tracks.size(); ++i) {
    // JSON has no NaN or infinity, so such a rate is shown as null. The index fits both sides
    // because the JSON array was written from the same vector in order. Tracks from
    // build_presentation never need this, since parse_frame_rate lets only finite values through.
    if (!std::isfinite(presentation.tracks[i].frame_rate)) tracks[i]["frameRate"] = nullptr;
  }
  return view;
}

}  // namespace kestrune::media
