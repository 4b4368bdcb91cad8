/*
 * Defines how a download request maps to and from JSON, and derives a fingerprint from the written
 * text. The record tables name the keys and their order for the generic reader and writer. Because
 * the fingerprint hashes that writer's output, a change to the keys or the format also changes the
 * fingerprints.
 */
#include "services/downloads/add_request.h"

#include <nlohmann/json.hpp>

#include "app/digest.h"
#include "json/writer.h"

namespace kestrune::downloads {

// The two spellings are repeated in json_enum below and must stay the same in both places.
std::string_view filename_source_name(FilenameSource source) {
  return source == FilenameSource::Browser ? "browser" : "suggested";
}

const json::EnumDesc& json_enum(const FilenameSource*) {
  static const json::EnumDesc desc = json::enumeration<FilenameSource>({"browser", "suggested"});
  return desc;
}

const json::RecordDesc& json_record(const ExternalRequestHeader*) {
  static const json::RecordDesc desc{"ExternalRequestHeader",
                                     {
                                         json::field<&ExternalRequestHeader::name>("name"),
                                         json::field<&ExternalRequestHeader::value>("value"),
                                     }};
  return desc;
}

const json::RecordDesc& json_record(const AddRequest*) {
  // The object form may leave out every key but `id` and `url`; the array form
  // must carry all values up to `requestHeaders` and `filename`.
  constexpr json::FieldOptions kObjectOptional{.presence = json::Presence::ObjectOptional};
  // Eight values are needed in the array form; only the ninth, filenameSource, may be dropped
  // there.
  static const json::RecordDesc desc{
      "AddRequest",
      {
          json::field<&AddRequest::id>("id"),
          json::field<&AddRequest::url>("url"),
          json::field<&AddRequest::final_url>("finalUrl", kObjectOptional),
          json::field<&AddRequest::referer>("referer", kObjectOptional),
          json::field<&AddRequest::cookie>("cookie", kObjectOptional),
          json::field<&AddRequest::user_agent>("userAgent", kObjectOptional),
          json::field<&AddRequest::request_headers>("requestHeaders", kObjectOptional),
          json::field<&AddRequest::filename>("filename", kObjectOptional),
          json::field<&AddRequest::filename_source>("filenameSource", json::defaulted),
      }};
  return desc;
}

json::ReadResult<AddRequest> read_add_request(std::string_view text) {
  return json::read_text<AddRequest>(text);
}

// Consumes the value: it is moved into the reader, so the caller should not rely on its contents
// afterwards.
json::ReadResult<AddRequest> read_add_request_value(nlohmann::json&& value) {
  return json::read_value<AddRequest>(std::move(value));
}

std::string write_add_request(const AddRequest& request) {
  return json::to_text(request);
}

// Every written field counts, `id` included, so two requests that differ only in `id` hash
// differently.
std::string add_request_fingerprint(const AddRequest& request) {
  return sha256_hex(write_add_request(request));
}

}  // namespace kestrune::downloads
