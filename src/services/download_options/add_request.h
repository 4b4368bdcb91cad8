#pragma once
// A download request of the browser extension (`AddRequest`): the body of
// POST /add, stored as one compact JSON text in download_submissions while the
// user confirms it, read back at every start-up, and fingerprinted so that a
// repeated request with the same id is recognised.
//
//   auto request = downloads::read_add_request(body);      // strict; error:
//   kestrune::record_io::ReadError std::string text = downloads::write_add_request(*request);
//   std::string digest = downloads::add_request_fingerprint(*request);  // 64 hex digits
//
// The compact text is byte-stable: the nine keys always, in declaration order,
// absent texts as null, so reading a stored text and writing it again gives
// the same bytes (and the same fingerprint).

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_io/reader.h"

namespace kestrune::downloads {

// Where the offered file name came from.
enum class FilenameSource { Browser, Suggested };

[[nodiscard]] std::string_view filename_source_name(FilenameSource source);

struct ExternalRequestHeader {
  std::string name;
  std::string value;

  friend bool operator==(const ExternalRequestHeader&, const ExternalRequestHeader&) = default;
};

struct AddRequest {
  std::string id;
  std::string url;
  std::optional<std::string> final_url;
  std::optional<std::string> referer;
  std::optional<std::string> cookie;
  std::optional<std::string> user_agent;
  std::vector<ExternalRequestHeader> request_headers;
  std::optional<std::string> filename;
  FilenameSource filename_source = FilenameSource::Suggested;

  friend bool operator==(const AddRequest&, const AddRequest&) = default;
};

// Record descriptions for json/reader.h (found by argument-dependent lookup).
const kestrune::record_io::EnumDesc& json_enum(const FilenameSource*);
const kestrune::record_io::RecordDesc& json_record(const ExternalRequestHeader*);
const kestrune::record_io::RecordDesc& json_record(const AddRequest*);

// Reads one request from JSON text: keys exact and case-sensitive, unknown
// keys skipped, a repeated key refused ("duplicate field `id`"), null accepted
// for the optional texts only. The array form lists the values in key order;
// only `filenameSource` may be left off its end.
[[nodiscard]] kestrune::record_io::ReadResult<AddRequest> read_add_request(std::string_view text);
// The same rules on an already parsed value (which it takes over).
[[nodiscard]] kestrune::record_io::ReadResult<AddRequest> read_add_request_value(
    nlohmann::json&& value);

// The compact text: no white space, the nine keys in order, absent texts as
// null, minimal string escaping.
[[nodiscard]] std::string write_add_request(const AddRequest& request);

// Lower-case hexadecimal SHA-256 of the compact text (64 digits).
[[nodiscard]] std::string add_request_fingerprint(const AddRequest& request);

}  // namespace kestrune::downloads
