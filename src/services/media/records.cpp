/*
 * Ties the media records to their JSON form: one table of texts per enumeration, one description
 * per record, and thin readers and writers over the shared record_io code. A reader turns text
 * into a record by following the description that json_record or json_enum returns for its type,
 * and nested records are reached through their own overloads. Writers follow the same
 * descriptions, so a change to a member's name or place changes the stored texts and the
 * fingerprint together. Each description is a function-local static, built on first use and then
 * shared by reference.
 */
#include "services/media/records.h"

#include <array>

#include "app/digest.h"
#include "record_io/writer.h"

namespace kestrune::media {

namespace {

using kestrune::record_io::field;
using kestrune::record_io::UnknownKeys;

// Each text stands at the index of its enumerator: "dash" is at 1 because SourceKind::Dash is 1. A
// new kind has to go to the same place in the enumeration, in this array and in json_enum below.
constexpr std::array<std::string_view, 3> kSourceKinds{"hls", "dash", "collection"};
// Same rule as for the kinds: Mp4, Mkv and Vtt are 0, 1 and 2, and index this array directly.
constexpr std::array<std::string_view, 3> kFormats{"mp4", "mkv", "vtt"};

// Turns a text into the enumerator with the same index; "vtt" is found at 2 and becomes
// Format::Vtt. The comparison is exact, so "VTT" or an empty text gives nothing.
template <class E, std::size_t N>
std::optional<E> enum_from_text(const std::array<std::string_view, N>& names,
                                std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view source_kind_text(SourceKind kind) {
  // A value outside the enumeration makes at() throw std::out_of_range instead of reading past the
  // array.
  return kSourceKinds.at(static_cast<std::size_t>(kind));
}
std::optional<SourceKind> source_kind_from_text(std::string_view text) {
  return enum_from_text<SourceKind>(kSourceKinds, text);
}
std::string_view format_text(Format format) {
  return kFormats.at(static_cast<std::size_t>(format));
}
std::optional<Format> format_from_text(std::string_view text) {
  return enum_from_text<Format>(kFormats, text);
}

// ---- descriptions ---------------------------------------------------------------

const kestrune::record_io::EnumDesc& json_enum(const SourceKind*) {
  // The texts come from kSourceKinds, so the JSON form cannot drift from source_kind_text. They
  // are listed one by one, so a longer array needs another entry here.
  static const kestrune::record_io::EnumDesc desc = kestrune::record_io::enumeration<SourceKind>(
      {kSourceKinds[0], kSourceKinds[1], kSourceKinds[2]});
  return desc;
}

// The pointer parameter has no name and is not read; its type alone picks the overload, here and
// in the functions below.
const kestrune::record_io::EnumDesc& json_enum(const Format*) {
  static const kestrune::record_io::EnumDesc desc =
      kestrune::record_io::enumeration<Format>({kFormats[0], kFormats[1], kFormats[2]});
  return desc;
}

const kestrune::record_io::RecordDesc& json_record(const RequestHeader*) {
  static const kestrune::record_io::RecordDesc desc{"RequestHeader",
                                                    {
                                                        field<&RequestHeader::name>("name"),
                                                        field<&RequestHeader::value>("value"),
                                                    },
                                                    UnknownKeys::Refuse};
  return desc;
}

// The element type of `headers` has its own description above, so a header with an unknown key is
// refused inside a context as well.
const kestrune::record_io::RecordDesc& json_record(const RequestContext*) {
  static const kestrune::record_io::RecordDesc desc{"RequestContext",
                                                    {
                                                        field<&RequestContext::url>("url"),
                                                        field<&RequestContext::headers>("headers"),
                                                    },
                                                    UnknownKeys::Refuse};
  return desc;
}

const kestrune::record_io::RecordDesc& json_record(const CapturedManifest*) {
  static const kestrune::record_io::RecordDesc desc{
      "CapturedManifest",
      {
          field<&CapturedManifest::url>("url"),
          field<&CapturedManifest::content>("content"),
      },
      UnknownKeys::Refuse};
  return desc;
}

// Only offsetMs may be missing, which leaves the 0 of InputTrack. The track type is plain text
// here, so an unknown type passes reading and is left to validation.
const kestrune::record_io::RecordDesc& json_record(const InputTrack*) {
  static const kestrune::record_io::RecordDesc desc{
      "InputTrack",
      {
          field<&InputTrack::id>("id"),
          field<&InputTrack::type>("type"),
          field<&InputTrack::urls>("urls"),
          field<&InputTrack::offset_ms>("offsetMs", kestrune::record_io::defaulted),
      },
      UnknownKeys::Refuse};
  return desc;
}

// `iv` is not marked as defaulted: a key without one carries an empty text, not a missing member.
const kestrune::record_io::RecordDesc& json_record(const InputKey*) {
  static const kestrune::record_io::RecordDesc desc{"InputKey",
                                                    {
                                                        field<&InputKey::url>("url"),
                                                        field<&InputKey::key>("key"),
                                                        field<&InputKey::iv>("iv"),
                                                    },
                                                    UnknownKeys::Refuse};
  return desc;
}

// The three lists carry no default of their own. A plan can be left out of a Source as a whole,
// but one that is given has to name all three, even when they are empty.
const kestrune::record_io::RecordDesc& json_record(const InputPlan*) {
  static const kestrune::record_io::RecordDesc desc{"InputPlan",
                                                    {
                                                        field<&InputPlan::manifests>("manifests"),
                                                        field<&InputPlan::tracks>("tracks"),
                                                        field<&InputPlan::keys>("keys"),
                                                    },
                                                    UnknownKeys::Refuse};
  return desc;
}

const kestrune::record_io::RecordDesc& json_record(const Source*) {
  // `input` may be left out as a whole, but JSON null is not an input plan.
  static const kestrune::record_io::RecordDesc desc{
      "Source",
      {
          field<&Source::url>("url"),
          field<&Source::kind>("kind"),
          field<&Source::page_url>("pageUrl"),
          field<&Source::title>("title"),
          field<&Source::filename>("filename"),
          field<&Source::mime>("mime"),
          field<&Source::request_contexts>("requestContexts"),
          field<&Source::input>("input", kestrune::record_io::defaulted),
      },
      UnknownKeys::Refuse};
  return desc;
}

const kestrune::record_io::RecordDesc& json_record(const ProbeRequest*) {
  static const kestrune::record_io::RecordDesc desc{"ProbeRequest",
                                                    {
                                                        field<&ProbeRequest::id>("id"),
                                                        field<&ProbeRequest::source>("source"),
                                                    },
                                                    UnknownKeys::Refuse};
  return desc;
}

// The times differ on purpose in how they are read: recordTimeSeconds has to be present, while
// startTimeSeconds and endTimeSeconds fall back to 0 when left out.
const kestrune::record_io::RecordDesc& json_record(const Selection*) {
  static const kestrune::record_io::RecordDesc desc{
      "Selection",
      {
          field<&Selection::video_id>("videoId"),
          field<&Selection::audio_id>("audioId"),
          field<&Selection::subtitle_id>("subtitleId"),
          field<&Selection::format>("format"),
          field<&Selection::record_time_seconds>("recordTimeSeconds"),
          field<&Selection::start_time_seconds>("startTimeSeconds", kestrune::record_io::defaulted),
          field<&Selection::end_time_seconds>("endTimeSeconds", kestrune::record_io::defaulted),
      },
      UnknownKeys::Refuse};
  return desc;
}

const kestrune::record_io::RecordDesc& json_record(const SubmitRequest*) {
  static const kestrune::record_io::RecordDesc desc{
      "SubmitRequest",
      {
          field<&SubmitRequest::submission_id>("submissionId"),
          field<&SubmitRequest::selection>("selection"),
      },
      UnknownKeys::Refuse};
  return desc;
}

// ---- readers and writers -----------------------------------------------------------

kestrune::record_io::ReadResult<ProbeRequest> read_probe_request(std::string_view body) {
  // The JSON parser refuses strings that are not valid UTF-8.
  return kestrune::record_io::read_text<ProbeRequest>(body);
}

kestrune::record_io::ReadResult<SubmitRequest> read_submit_request(std::string_view body) {
  return kestrune::record_io::read_text<SubmitRequest>(body);
}

// Uses the same strict description as a request, so renaming a Selection member or adding one
// without a default also makes selections that are already in the journal unreadable.
kestrune::record_io::ReadResult<Selection> read_stored_selection(std::string_view text) {
  return kestrune::record_io::read_text<Selection>(text);
}

kestrune::record_io::ReadResult<InputPlan> read_stored_input_plan(std::string_view text) {
  return kestrune::record_io::read_text<InputPlan>(text);
}

// Leaves a text that read_stored_input_plan accepts, since both sides use the description of
// InputPlan.
std::string write_input_plan(const InputPlan& plan) {
  return kestrune::record_io::to_text(plan);
}

std::string write_selection(const Selection& selection) {
  return kestrune::record_io::to_text(selection);
}

std::string write_probe_request(const ProbeRequest& request) {
  return kestrune::record_io::to_text(request);
}

// Hashes the rewritten record and not the received body, so white space and key order do not
// count. A request without `input` and one with three empty lists read as equal records and get
// the same digest. The order within a list does count: two swapped headers give another digest.
std::string probe_request_fingerprint(const ProbeRequest& request) {
  return sha256_hex(write_probe_request(request));
}

}  // namespace kestrune::media
