#pragma once
// A download request of the browser extension (`AddRequest`): read from the body
// of POST /add or from the stored text of a request awaiting confirmation, and
// written back as one compact, byte-stable JSON text.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace kestrune::services {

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

// Reads one JSON document. Unknown keys are skipped, a known key given twice is an
// error, and the record may also be given as an array of its values in key order.
// The error is the reader's message ("missing field `id`", ...).
[[nodiscard]] std::expected<AddRequest, std::string> read_add_request(std::string_view text);

// The compact text: the nine keys in order, absent texts as null.
[[nodiscard]] std::string write_add_request(const AddRequest& request);

}  // namespace kestrune::services
