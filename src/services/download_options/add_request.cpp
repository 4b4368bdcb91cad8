/*
 * Maps AddRequest and its nested types to JSON through field tables that serve both reading and
 * writing. The record library finds the tables by overload, the read and write functions hand over
 * to it, and the fingerprint hashes the written text. Changing a key name or the field order
 * therefore changes stored texts and fingerprints too.
 */
#include "services/download_options/add_request.h"

#include <nlohmann/json.hpp>

#include "app/digest.h"
#include "record_io/writer.h"

namespace kestrune::downloads {

std::string_view filename_source_name(FilenameSource source) {
  return source == FilenameSource::Browser ? "browser" : "suggested";
}

// The pointer is never read; its type only selects the overload. The static table is built on
// first use and lives until the program ends, so returning a reference is valid.
const kestrune::record_io::EnumDesc& json_enum(const FilenameSource*) {
  static const kestrune::record_io::EnumDesc desc =
      kestrune::record_io::enumeration<FilenameSource>({"browser", "suggested"});
  return desc;
}

const kestrune::record_io::RecordDesc& json_record(const ExternalRequestHeader*) {
  static const kestrune::record_io::RecordDesc desc{
      "ExternalRequestHeader",
      {
          kestrune::record_io::field<&ExternalRequestHeader::name>("name"),
          kestrune::record_io::field<&ExternalRequestHeader::value>("value"),
      }};
  return desc;
}

const kestrune::record_io::RecordDesc& json_record(const AddRequest*) {
  // The object form may leave out every key but `id` and `url`; the array form
  // must carry all values up to `requestHeaders` and `filename`.
  constexpr kestrune::record_io::FieldOptions kObjectOptional{
      .presence = kestrune::record_io::Presence::ObjectOptional};
  // The position of a field here is also its position in the array form and in the written text,
  // so reordering the entries breaks both.
  static const kestrune::record_io::RecordDesc desc{
      "AddRequest",
      {
          kestrune::record_io::field<&AddRequest::id>("id"),
          kestrune::record_io::field<&AddRequest::url>("url"),
          kestrune::record_io::field<&AddRequest::final_url>("finalUrl", kObjectOptional),
          kestrune::record_io::field<&AddRequest::referer>("referer", kObjectOptional),
          kestrune::record_io::field<&AddRequest::cookie>("cookie", kObjectOptional),
          kestrune::record_io::field<&AddRequest::user_agent>("userAgent", kObjectOptional),
          kestrune::record_io::field<&AddRequest::request_headers>("requestHeaders",
                                                                   kObjectOptional),
          kestrune::record_io::field<&AddRequest::filename>("filename", kObjectOptional),
          kestrune::record_io::field<&AddRequest::filename_source>("filenameSource",
                                                                   kestrune::record_io::defaulted),
      }};
  return desc;
}

kestrune::record_io::ReadResult<AddRequest> read_add_request(std::string_view text) {
  return kestrune::record_io::read_text<AddRequest>(text);
}

kestrune::record_io::ReadResult<AddRequest> read_add_request_value(nlohmann::json&& value) {
  return kestrune::record_io::read_value<AddRequest>(std::move(value));
}

std::string write_add_request(const AddRequest& request) {
  return kestrune::record_io::to_text(request);
}

std::string add_request_fingerprint(const AddRequest& request) {
  // All the fields enter the digest, including the id and the order of the headers, so the same
  // URL sent under another id gets a different fingerprint.
  return sha256_hex(write_add_request(request));
}

}  // namespace kestrune::downloads
