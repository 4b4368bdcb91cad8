#pragma once
// Downloads the adapter retries itself. aria2c's own "retry forever"
// (max-tries=0) retries a refused connection without ever waiting, a busy
// loop; aria2c gets a finite burst of tries instead, and a download that
// failed on the network sits paused in aria2c, under its own gid, until
// retry-wait has passed. Meanwhile every reply presents it as waiting.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vantoro {

class Retries {
 public:
  // Where a held download is between its failure and its next try.
  enum class Stage {
    Settling,  // failed in aria2c; being put back, paused
    Resting,   // paused in aria2c until its next try
    Waking,    // being unpaused
  };

  // --- who is retried forever ---
  void set_forever(bool on) { forever_ = on; }
  [[nodiscard]] bool forever() const { return forever_; }
  // A download's own max-tries: true for 0 (forever), false for a number.
  void set_task_forever(const std::string& gid, bool forever) { task_forever_[gid] = forever; }
  [[nodiscard]] bool forever_for(const std::string& gid) const;
  // Downloads whose own max-tries says forever.
  [[nodiscard]] std::set<std::string> forever_tasks() const;

  // --- finite tries, retry-wait apart (see AdapterSettings::paced_tries) ---
  // Whether there is a wait to keep between tries at all.
  void set_pacing(bool on) { pacing_ = on; }
  [[nodiscard]] bool pacing() const { return pacing_; }
  // max-tries of every download, or of one (0: not paced).
  void set_paced(std::uint32_t tries) { paced_ = tries; }
  [[nodiscard]] std::uint32_t paced() const { return paced_; }
  void set_task_paced(const std::string& gid, std::uint32_t tries) { task_paced_[gid] = tries; }
  // The tries of a download the adapter paces; 0 for one it does not.
  [[nodiscard]] std::uint32_t paced_for(const std::string& gid) const;
  // The max-tries of the downloads paced by their own option, as set.
  [[nodiscard]] std::map<std::string, std::string> paced_tasks() const;
  // Whether a download that failed on the network is tried again: always
  // when retried forever, else while it has tries left (one is used up).
  [[nodiscard]] bool take_try(const std::string& gid);

  // --- held downloads ---
  // Starts holding `gid` (Settling); the number tells this hold from later ones.
  std::uint64_t hold(const std::string& gid);
  [[nodiscard]] bool holding(const std::string& gid) const { return holds_.contains(gid); }
  [[nodiscard]] std::optional<Stage> stage_of(const std::string& gid) const;
  // True while the hold numbered `hold` is the current one of `gid`.
  [[nodiscard]] bool current(const std::string& gid, std::uint64_t hold) const;
  void set_stage(const std::string& gid, std::uint64_t hold, Stage stage);
  void release(const std::string& gid) { holds_.erase(gid); }
  void release_all() { holds_.clear(); }
  [[nodiscard]] bool empty() const { return holds_.empty(); }
  // No hold is being settled or woken.
  [[nodiscard]] bool at_rest() const;
  [[nodiscard]] std::set<std::string> held() const;

  // A reply text that names no held download needs no change.
  [[nodiscard]] bool mentioned_in(std::string_view body) const;
  // A task record, or a list of them, as the program should see it: a held
  // download reads "waiting", without the error aria2c gave it.
  void present(nlohmann::json& tasks) const;

 private:
  struct Hold {
    std::uint64_t number = 0;
    Stage stage = Stage::Settling;
  };

  bool forever_ = false;
  std::map<std::string, bool, std::less<>> task_forever_;
  bool pacing_ = false;
  std::uint32_t paced_ = 0;
  std::map<std::string, std::uint32_t, std::less<>> task_paced_;
  std::map<std::string, std::uint32_t, std::less<>> tries_made_;  // by the adapter, so far
  std::map<std::string, Hold, std::less<>> holds_;
  std::uint64_t next_number_ = 1;
};

// An option object's max-tries as the adapter handles it: "0" becomes aria2c's
// finite burst. Nothing when the object sets no max-tries; else whether it
// asked for retrying forever.
[[nodiscard]] std::optional<bool> take_retry_forever_option(nlohmann::json& options);

// A finite max-tries of 2 or more, with `pacing`, becomes one try for aria2c.
// Nothing when the object sets no number; else the tries the adapter paces
// (0 for a number it leaves to aria2c).
[[nodiscard]] std::optional<std::uint32_t> take_paced_tries_option(nlohmann::json& options,
                                                                   bool pacing);

// A failed plain URI download (aria2c's status record) that another try may
// get past: a time-out, a network or name-resolution failure, or aria2c's
// catch-all code 1 for a refused connection. A link aria2c cannot handle at
// all (an unsupported scheme, a malformed URL) fails the same way every time
// and is not retried.
[[nodiscard]] bool retryable_failure(const nlohmann::json& status);

}  // namespace vantoro
