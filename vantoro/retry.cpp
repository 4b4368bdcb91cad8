/*
 * Decides whether a failed download gets another try, and presents the held ones as waiting.
 * Settings come in two layers, an entry per gid and a default for the rest; a download that
 * resolves to forever is not paced, whatever count it has. retryable_failure judges a failure from
 * the status record alone, and take_try charges it against the count. hold hands out a number that
 * current and set_stage must be given back, so work begun for an earlier hold cannot touch a newer
 * one. The two option functions rewrite max-tries in place and report what it asked for.
 */
#include "retry.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "conf.h"

namespace vantoro {

using json = nlohmann::json;

// The download's own entry wins even when it is false, so one with a numeric max-tries stays
// finite while the default is forever.
bool Retries::forever_for(const std::string& gid) const {
  const auto it = task_forever_.find(gid);
  return it != task_forever_.end() ? it->second : forever_;
}

// Downloads that are forever just through the default are left out.
std::set<std::string> Retries::forever_tasks() const {
  std::set<std::string> out;
  for (const auto& [gid, forever] : task_forever_) {
    if (forever) out.insert(gid);
  }
  return out;
}

// The order of the checks matters. With a default of 5, a gid that has a false forever entry and
// no paced entry gets 0, not 5.
std::uint32_t Retries::paced_for(const std::string& gid) const {
  if (forever_for(gid)) return 0;
  if (const auto it = task_paced_.find(gid); it != task_paced_.end()) return it->second;
  // Its own max-tries, a number the adapter does not pace.
  if (task_forever_.contains(gid)) return 0;
  return paced_;
}

std::map<std::string, std::string> Retries::paced_tasks() const {
  std::map<std::string, std::string> out;
  for (const auto& [gid, tries] : task_paced_) {
    if (tries > 0 && !forever_for(gid)) out.emplace(gid, std::to_string(tries));
  }
  return out;
}

// Needs a count from paced_for; a download that is neither forever nor paced is refused and gets
// no entry in tries_made_.
bool Retries::take_try(const std::string& gid) {
  if (forever_for(gid)) return true;
  const std::uint32_t tries = paced_for(gid);
  if (tries == 0) return false;
  // aria2c made the first try; each one the adapter starts counts. Spent,
  // they stay spent: a later look at the failed download tries it no more.
  auto& made = tries_made_[gid];
  // With 3 tries, made goes 0 to 1 and 1 to 2, then 2 + 1 >= 3 refuses: aria2c's one try plus two
  // from here. A count of 1 allows none.
  if (made + 1 >= tries) return false;
  ++made;
  return true;
}

// Holding a gid again replaces its entry, back at Settling and under a fresh number, which makes
// the earlier number stale.
std::uint64_t Retries::hold(const std::string& gid) {
  const std::uint64_t number = next_number_++;
  holds_[gid] = Hold{number, Stage::Settling};
  return number;
}

std::optional<Retries::Stage> Retries::stage_of(const std::string& gid) const {
  const auto it = holds_.find(gid);
  if (it == holds_.end()) return std::nullopt;
  return it->second.stage;
}

bool Retries::current(const std::string& gid, std::uint64_t hold) const {
  const auto it = holds_.find(gid);
  return it != holds_.end() && it->second.number == hold;
}

// A stale number is ignored without notice, so a late step cannot move a hold that was released or
// replaced.
void Retries::set_stage(const std::string& gid, std::uint64_t hold, Stage stage) {
  const auto it = holds_.find(gid);
  if (it != holds_.end() && it->second.number == hold) it->second.stage = stage;
}

// True as well when nothing is held.
bool Retries::at_rest() const {
  for (const auto& [gid, hold] : holds_) {
    if (hold.stage != Stage::Resting) return false;
  }
  return true;
}

std::set<std::string> Retries::held() const {
  std::set<std::string> out;
  for (const auto& [gid, hold] : holds_) out.insert(gid);
  return out;
}

// A plain text search that saves parsing the body. It may also match a gid inside some other
// field.
bool Retries::mentioned_in(std::string_view body) const {
  for (const auto& [gid, hold] : holds_) {
    if (body.find(gid) != std::string_view::npos) return true;
  }
  return false;
}

void Retries::present(json& tasks) const {
  if (holds_.empty()) return;
  const auto one = [&](json& task) {
    if (!task.is_object()) return;
    const auto gid = task.find("gid");
    if (gid == task.end() || !gid->is_string() ||
        !holds_.contains(gid->get_ref<const std::string&>()))
      return;
    const auto status = task.find("status");
    if (status == task.end() || !status->is_string()) return;
    const std::string& now = status->get_ref<const std::string&>();
    // Other states, such as active, are shown as they are. The check has to come before the
    // assignment, because now refers to the very string that is overwritten.
    if (now != "paused" && now != "error") return;
    *status = "waiting";
    task.erase("errorCode");
    task.erase("errorMessage");
  };
  if (tasks.is_array()) {
    for (auto& task : tasks) one(task);
  } else {
    one(tasks);
  }
}

std::optional<bool> take_retry_forever_option(json& options) {
  if (!options.is_object()) return std::nullopt;
  const auto it = options.find("max-tries");
  if (it == options.end() || !it->is_string()) return std::nullopt;
  // Compared as text: "5" gives false and stays in the options unchanged.
  if (it->get_ref<const std::string&>() != "0") return false;
  *it = std::string(kRetryBurst);
  return true;
}

std::optional<std::uint32_t> take_paced_tries_option(json& options, bool pacing) {
  if (!options.is_object()) return std::nullopt;
  const auto it = options.find("max-tries");
  if (it == options.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  // Nine digits at most keep the number within 32 bits and stoul from throwing.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const auto tries = static_cast<std::uint32_t>(std::stoul(text));
  // With pacing, "5" returns 5 and leaves "1" in the options; "0" and "1" return 0 and stay as
  // they are.
  if (!pacing || tries < 2) return 0;
  *it = "1";
  return tries;
}

namespace {

// aria2c's words for failures no further try gets past (it gives them code 1).
constexpr std::array<std::string_view, 6> kFinalFailureTexts = {
    "is not supported", "Unrecognized URI", "unsupported protocol",
    "Invalid URI",      "Bad URI",          "No URI available",
};

}  // namespace

bool retryable_failure(const json& status) {
  if (!status.is_object() || status.value("status", "") != "error") return false;
  // The mere presence of one of these keys rules the record out, whatever its value.
  if (status.contains("bittorrent") || status.contains("followedBy") ||
      status.contains("belongsTo")) {
    return false;
  }
  const std::string code = status.value("errorCode", "");
  if (code != "1" && code != "2" && code != "6" && code != "19") return false;
  const std::string message = status.value("errorMessage", "");
  for (const auto text : kFinalFailureTexts) {
    if (message.find(text) != std::string::npos) return false;
  }
  return true;
}

}  // namespace vantoro
