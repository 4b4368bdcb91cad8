#pragma once
// The task identifiers an engine notification carries in its `params`
// (aria2.onDownloadStart, onDownloadPause, onDownloadComplete, onDownloadError,
// onBtDownloadComplete).

#include <string>
#include <string_view>
#include <vector>

#include "record_io/reader.h"

namespace kestrune::aria2 {

struct Aria2EventGid {
  std::string gid;
};

const record_io::RecordDesc& json_record(const Aria2EventGid*);

[[nodiscard]] record_io::ReadResult<std::vector<Aria2EventGid>> read_aria2_event_gid_json(
    std::string_view text);

}  // namespace kestrune::aria2
