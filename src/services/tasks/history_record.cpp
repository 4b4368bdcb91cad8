/*
 * Turns a task's monitor view into one history row. build_history_record reads the clock once and
 * hands the text to build_history_record_at, which copies the plain fields, derives status from
 * the tag and type from the view, and packs the remaining details into the meta JSON. Nothing here
 * keeps state between calls, and unparsable lengths become empty values instead of errors.
 */
#include "services/tasks/history_record.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>

#include "record_io/writer.h"

namespace kestrune::monitor {

using nlohmann::json;

namespace {

// A signed 64-bit decimal with at most one leading sign ("+" or "-").
std::optional<std::int64_t> parse_length(std::string_view text) {
  // The sign is stripped by hand because from_chars does not accept one for an unsigned target.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A digit must follow the optional sign, so "", "-" and "+-5" all give nullopt.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Read the magnitude as unsigned so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Rejects magnitudes beyond 64 bits and trailing text: for "12kb" parsing stops at "k", so end
  // falls short of the text's end.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // "-9223372036854775808" has the magnitude kMax + 1, which no positive int64 can hold, so it
    // is mapped directly instead of being cast and negated.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Absent optionals and empty lists leave their key out instead of writing null; only
// completedLength is written unconditionally.
json meta_of(const TaskMonitorView& view) {
  // nlohmann's objects keep their members sorted by key, which is the order the
  // meta text is written in.
  json meta = json::object();
  if (!view.announce_list.empty()) meta["announceList"] = view.announce_list;
  meta["completedLength"] = view.completed_length;
  if (view.ed2k_hash) meta["ed2kHash"] = *view.ed2k_hash;
  if (view.ed2k_link) meta["ed2kLink"] = *view.ed2k_link;
  if (view.error_code) meta["errorCode"] = *view.error_code;
  if (view.error_message) meta["errorMessage"] = *view.error_message;
  if (!view.files.empty()) {
    json files = json::array();
    for (const auto& file : view.files) {
      files.push_back(json{{"completedLength", file.completed_length},
                           {"index", file.index},
                           {"length", file.length},
                           {"path", file.path},
                           {"selected", file.selected},
                           {"uris", file.uris}});
    }
    meta["files"] = std::move(files);
  }
  if (view.info_hash) meta["infoHash"] = *view.info_hash;
  if (view.magnet_link) meta["magnetLink"] = *view.magnet_link;
  if (view.media) meta["media"] = aria2::aria2_media_to_value(*view.media);
  if (view.sharing_time) meta["sharingTime"] = *view.sharing_time;
  return meta;
}

}  // namespace

std::string_view history_status_for_tag(std::string_view tag) {
  if (tag == kTagComplete || tag == kTagP2pDownloadComplete) return "complete";
  if (tag == kTagError) return "error";
  return "unknown";
}

std::string_view history_task_type(const TaskMonitorView& view) {
  // The order of the checks decides when several apply: a view with media and is_bt set is
  // "media", not "bt".
  if (view.media) return "media";
  if (view.is_bt) return "bt";
  if (view.is_ed2k) return "ed2k";
  return "uri";
}

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  // Floor keeps the remainder non-negative, so the fraction always counts forward from the printed
  // second.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000 ns becomes "000005000" and then ".000005".
    // A whole second gets no fraction at all.
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += "+00:00";
  return out;
}

database::HistoryRecord build_history_record_at(const TaskMonitorView& view, std::string_view tag,
                                                std::optional<std::string> added_at,
                                                const std::string& now) {
  database::HistoryRecord record;
  record.gid = view.gid;
  record.name = view.name;
  // Only the first URI of the first file is considered; if it is missing or empty, record.uri
  // keeps its default.
  if (!view.files.empty() && !view.files.front().uris.empty() &&
      !view.files.front().uris.front().empty()) {
    record.uri = view.files.front().uris.front();
  }
  record.dir = view.dir;
  record.total_length = parse_length(view.total_length);
  record.status = std::string(history_status_for_tag(tag));
  record.task_type = std::string(history_task_type(view));
  // A present but empty added_at still counts as given; only nullopt falls back to now, which then
  // equals completed_at exactly.
  record.added_at = added_at ? std::move(added_at) : std::optional<std::string>(now);
  record.completed_at = now;
  record.meta = meta_of(view).dump();
  return record;
}

database::HistoryRecord build_history_record(const TaskMonitorView& view, std::string_view tag,
                                             std::optional<std::string> added_at) {
  return build_history_record_at(view, tag, std::move(added_at), rfc3339_now());
}

}  // namespace kestrune::monitor
