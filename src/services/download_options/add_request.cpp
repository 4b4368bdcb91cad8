#include "services/download_options/add_request.h"

#include <nlohmann/json.hpp>

#include "app/digest.h"
#include "record_io/writer.h"

namespace kestrune::downloads {

std::string_view filename_source_name(FilenameSource source) {
  return source == FilenameSource::Browser ? "browser" : "suggested";
}

const kestrune::json::EnumDesc& json_enum(const FilenameSource*) {
  static const kestrune::json::EnumDesc desc =
      kestrune::json::enumeration<FilenameSource>({"browser", "suggested"});
  return desc;
}

const kestrune::json::RecordDesc& json_record(const ExternalRequestHeader*) {
  static const kestrune::json::RecordDesc desc{
      "ExternalRequestHeader",
      {
          kestrune::json::field<&ExternalRequestHeader::name>("name"),
          kestrune::json::field<&ExternalRequestHeader::value>("value"),
      }};
  return desc;
}

const kestrune::json::RecordDesc& json_record(const AddRequest*) {
  // The object form may leave out every key but `id` and `url`; the array form
  // must carry all values up to `requestHeaders` and `filename`.
  constexpr kestrune::json::FieldOptions kObjectOptional{
      .presence = kestrune::json::Presence::ObjectOptional};
  static const kestrune::json::RecordDesc desc{
      "AddRequest",
      {
          kestrune::json::field<&AddRequest::id>("id"),
          kestrune::json::field<&AddRequest::url>("url"),
          kestrune::json::field<&AddRequest::final_url>("finalUrl", kObjectOptional),
          kestrune::json::field<&AddRequest::referer>("referer", kObjectOptional),
          kestrune::json::field<&AddRequest::cookie>("cookie", kObjectOptional),
          kestrune::json::field<&AddRequest::user_agent>("userAgent", kObjectOptional),
          kestrune::json::field<&AddRequest::request_headers>("requestHeaders", kObjectOptional),
          kestrune::json::field<&AddRequest::filename>("filename", kObjectOptional),
          kestrune::json::field<&AddRequest::filename_source>("filenameSource",
                                                              kestrune::json::defaulted),
      }};
  return desc;
}

kestrune::json::ReadResult<AddRequest> read_add_request(std::string_view text) {
  return kestrune::json::read_text<AddRequest>(text);
}

kestrune::json::ReadResult<AddRequest> read_add_request_value(nlohmann::json&& value) {
  return kestrune::json::read_value<AddRequest>(std::move(value));
}

std::string write_add_request(const AddRequest& request) {
  return kestrune::json::to_text(request);
}

std::string add_request_fingerprint(const AddRequest& request) {
  return sha256_hex(write_add_request(request));
}

}  // namespace kestrune::downloads
