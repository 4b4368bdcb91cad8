/*
 * Answers aria2-style JSON-RPC calls for ED2K downloads and Kad searches by sending EC requests to
 * a child amuled. answer() claims the calls that belong here and returns nothing for the others,
 * while merge() adds this back end's tasks and figures to an outcome someone else already
 * produced. tasks_ is the shared state: the calls change it, refresh() hangs amuled's latest
 * report on each unfinished task, and save() writes the unfinished ones to disk for the next
 * constructor to load. tick() has to be called regularly, since it restarts a lost amuled, prods
 * stalled downloads and moves finished files to their target directory. Task pointers and
 * references hold only until a task is added or erased.
 */
#include "backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../log_file.h"
#include "base/bytes.h"
#include "link.h"

namespace vantoro::ed2k {
namespace {

using json = nlohmann::json;

constexpr const char* kTasksFile = "ed2k-tasks.json";
constexpr const char* kAmuledDir = "amuled";
// A pause is amuled's "stop": its plain pause keeps the sources queued, and a
// peer that cannot call back (no server, Kad firewalled) then never resumes
// the upload. Stopped, the download takes the link's sources afresh on resume.
constexpr std::uint8_t kPauseOp = ec::kOpPartfileStop;

RpcOutcome ok(json value) {
  return {true, std::move(value)};
}

// Each failure carries code 1, so a client can tell one refusal from another only by the message.
RpcOutcome failure(std::string_view message) {
  return {false, json{{"code", 1}, {"message", message}}};
}

// A missing member, a member of another type and an object that is no object at all read as the
// empty string, so callers treat them like an option left empty. The pause option therefore has to
// be the string "true", as aria2 writes its options, and not a JSON boolean.
std::string string_member(const json& o, const char* key) {
  if (!o.is_object()) return {};
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

bool is_gid(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::string random_gid() {
  return kestrune::random_hex(8);
}

// Two hex digits make one byte, so "0aff" gives the bytes 0x0A and 0xFF; a single digit left at
// the end is dropped. std::stoi throws on a pair that does not start with a hex digit, so the
// input has to be a checked hash. The one caller passes the hash taken from a parsed link.
std::string hex_to_raw(std::string_view hex) {
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return raw;
}

// Numbers go out as decimal strings, as aria2 does it. An absent value stays absent here and
// becomes JSON null in text_or_null(), which keeps "not reported" apart from "0".
std::optional<std::string> opt_text(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

json text_or_null(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// The numeric value of State is the index, without a bounds check: a state added or moved in the
// enum needs the same change here, or status_of() reports the wrong word or reads past the table.
const char* state_name(int state) {
  static constexpr const char* kNames[] = {"active", "paused", "complete", "error", "removed"};
  return kNames[state];
}

// A free name in `dir`: "name", then "name.1.ext", "name.2.ext", ...
std::filesystem::path free_target(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  std::filesystem::path target = dir / name;
  if (!std::filesystem::exists(target, ec)) return target;
  // Only the last extension is split off: a taken "a.tar.gz" becomes "a.tar.1.gz". With no
  // extension the number simply goes at the end.
  const std::filesystem::path p(name);
  const std::string stem = p.stem().string();
  const std::string ext = p.extension().string();
  for (int i = 1; i < 10000; ++i) {
    target = dir / (stem + "." + std::to_string(i) + ext);
    if (!std::filesystem::exists(target, ec)) return target;
  }
  // After 9999 taken numbers a random suffix ends the search, so the loop stays bounded.
  return dir / (name + "." + random_gid());
}

// Rename, or copy and remove across file systems.
std::expected<void, std::string> move_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return {};
  // Only a rename across file systems is worth a copy. Other errors, such as a missing directory
  // or no permission, are handed back at once.
  if (ec != std::errc::cross_device_link) return std::unexpected(ec.message());
  // The copy grows under another name in the target directory and gets its final name by a rename
  // within one file system, so nobody sees a half-copied file under the final name. A leftover
  // from a copy that was cut short is overwritten.
  const auto partial = to.string() + ".part-move";
  std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::rename(partial, to, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return std::unexpected(ec.message());
  }
  // The source goes last, when the target is complete. An error here does not undo the move, so it
  // is not reported.
  std::filesystem::remove(from, ec);
  return {};
}

// True when `program` names an executable file, itself or on PATH.
bool program_on_path(const std::string& program) {
  // A name with a slash is taken as a path and not looked up on PATH, which is how execvp treats
  // it too.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    // The last entry has no colon after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

// Rounded up, so a wait of 1.2 s reads "2 s" and a wait that is not over yet does not read "0 s".
std::string duration_text(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count()) + " s";
}

// amuled has every byte of the file: it is checking it or moving it to its
// incoming directory. While it does, the size it reports done can lag behind.
bool has_all_bytes(const PartFileReport& r, std::uint64_t size) {
  return r.done >= size || r.status == ec::kPartfileCompleting || r.status == ec::kPartfileComplete;
}

}  // namespace

// The peers a link names, as written there: "|sources,a:1,b:2|/" gives "a:1" and "b:2". The list
// begins after the 9 characters of the marker and runs to the next bar, or to the end of the link
// when there is none. Empty entries are left out, and a link without the marker gives an empty
// list.
std::vector<std::string> ed2k_link_sources(std::string_view link) {
  std::vector<std::string> out;
  const auto at = link.find("|sources,");
  if (at == std::string_view::npos) return out;
  const auto begin = at + 9;
  const auto end = link.find('|', begin);
  std::string_view list = link.substr(begin, end == std::string_view::npos ? end : end - begin);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto peer = list.substr(0, comma);
    if (!peer.empty()) out.emplace_back(peer);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Counts requests in a row. Each one that follows the last within kPoliteGap adds one, and a
// longer gap starts again at 1: three quick requests count 1, 2, 3, and one after a full gap
// counts 1.
void Ed2kAskLedger::asked(const std::string& peer, Clock::time_point at) {
  Run& run = peers_[peer];
  run.requests = run.requests > 0 && at - run.last < kPoliteGap ? run.requests + 1 : 1;
  run.last = at;
}

// A peer that is unknown or still below kMostRequestsInARow may be asked at once; from that count
// on it has to be left alone for kPoliteGap after its last request. The result is not earlier than
// `now`, so a caller can take the latest time over several peers and compare it with `now`.
Ed2kAskLedger::Clock::time_point Ed2kAskLedger::may_ask_at(const std::string& peer,
                                                           Clock::time_point now) const {
  const auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.requests < kMostRequestsInARow) return now;
  return std::max(now, it->second.last + kPoliteGap);
}

// Steady clock times mean nothing after a reboot, so each run is saved by wall clock: the last
// request's age is taken from the steady clock and subtracted from the wall time. A request 100 s
// old at wall second 5000 is saved as lastMs 4900000. Runs older than kPoliteGap are left out,
// because they no longer hold anything back.
json Ed2kAskLedger::saved(Clock::time_point now,
                          std::chrono::system_clock::time_point wall_now) const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  json out = json::object();
  for (const auto& [peer, run] : peers_) {
    if (run.requests <= 0 || now - run.last >= kPoliteGap) continue;
    const auto last = wall_now - duration_cast<std::chrono::system_clock::duration>(now - run.last);
    out[peer] = json{{"lastMs", duration_cast<milliseconds>(last.time_since_epoch()).count()},
                     {"requests", run.requests}};
  }
  return out;
}

// The reverse of saved(): the wall clock gives the age of the last request, and that age is
// subtracted from the steady clock's present time. Entries that are malformed, or too old to
// matter, are skipped one by one.
void Ed2kAskLedger::restore(const json& saved, Clock::time_point now,
                            std::chrono::system_clock::time_point wall_now) {
  using std::chrono::milliseconds;
  if (!saved.is_object()) return;
  for (const auto& [peer, entry] : saved.items()) {
    if (!entry.is_object() || !entry["lastMs"].is_number_integer() ||
        !entry["requests"].is_number_integer())
      continue;
    const auto requests = entry["requests"].get<std::int64_t>();
    if (requests <= 0) continue;
    const std::chrono::system_clock::time_point last{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            milliseconds(entry["lastMs"].get<std::int64_t>()))};
    // If the wall clock was set back in the meantime, the last request seems to lie in the future.
    // It then counts as made just now, which makes us wait longer rather than ask too early.
    const auto age = std::max(std::chrono::system_clock::duration::zero(), wall_now - last);
    if (age >= kPoliteGap) continue;
    Run& run = peers_[peer];
    run.last = now - std::chrono::duration_cast<Clock::duration>(age);
    // Capped while still 64 bits wide, so a huge number in the file can neither overflow the int
    // nor bring later increments near its limit.
    run.requests = static_cast<int>(std::min<std::int64_t>(requests, 1000));
  }
}

// Decides whom a stalled download may ask, from the number of peers its link names and the sources
// amuled knows. With 2 named and 2 known, those named are asked; with none of either, nobody. With
// 2 named and 5 known, at least three were found by amuled itself, so the stricter test below
// applies.
StallAsk ed2k_stall_ask(std::size_t named, std::uint64_t sources, bool received, int asked) {
  if (sources <= named) return named == 0 ? StallAsk::Nobody : StallAsk::NamedPeers;
  // Sources amuled found itself may be many, and most keep us queued for
  // hours: they get new connections only after a transfer that broke off.
  if (!received || asked >= Ed2kBackend::kFoundSourcesAsks) return StallAsk::Nobody;
  return StallAsk::Sources;
}

// The second ask comes as soon as the first: once our amuled has lost a
// connection in the middle of an upload (a pause, a killed amuled, an engine
// restart), the uploader takes the first new connection's file request and
// sends nothing on it, and serves the next one at once.
std::chrono::seconds ed2k_stall_wait(int asked) {
  // The loop starts at 1, so 0 and 1 earlier asks give the same wait. With a first wait of 30 s
  // and a longest of 30 minutes the row is 30, 30, 90, 270, 810 and then 1800 s, where 2430 is cut
  // to the limit. Stopping at the limit also keeps a large count from overflowing.
  auto wait = Ed2kBackend::kFirstStallWait;
  for (int i = 1; i < asked && wait < Ed2kBackend::kLongestStallWait; ++i) wait *= 3;
  return std::min(wait, Ed2kBackend::kLongestStallWait);
}

// Doubles with each wake already made: none gives the first wait, one gives twice that, two four
// times, up to the longest. Unlike the stall wait, the first step already grows.
std::chrono::seconds ed2k_completion_wake_wait(int woken) {
  auto wait = Ed2kBackend::kFirstCompletionWake;
  for (int i = 0; i < woken && wait < Ed2kBackend::kLongestCompletionWake; ++i) wait *= 2;
  return std::min(wait, Ed2kBackend::kLongestCompletionWake);
}

// Five minutes, and the time to read the file twice at a slow disk's 10 MiB/s
// (amuled hashes it, then copies it when its incoming directory is on
// another file system).
std::chrono::seconds ed2k_completion_limit(std::uint64_t size) {
  // The division is in whole units of 10 MiB: a file of 1 GiB has 102 of them and gets 300 + 204 =
  // 504 s, and a file under 10 MiB gets the plain 300 s.
  constexpr std::uint64_t kSlowDisk = 10ULL * 1024 * 1024;
  return std::chrono::seconds(300 + 2 * (size / kSlowDisk));
}

// Turns amuled's download queue into reports, one for each part file tag that carries a hash. Tags
// of other kinds are passed over, so an answer of another sort simply yields an empty list.
std::vector<PartFileReport> part_files_from_queue(const EcPacket& queue) {
  std::vector<PartFileReport> out;
  for (const auto& t : queue.tags) {
    if (t.name != ec::kTagPartfile) continue;
    PartFileReport r;
    const auto num = [&](std::uint16_t name) -> std::optional<std::uint64_t> {
      const EcTag* c = t.child(name);
      return c ? c->as_integer() : std::nullopt;
    };
    const auto text = [&](std::uint16_t name) -> std::string {
      const EcTag* c = t.child(name);
      return c && c->as_text() ? *c->as_text() : std::string{};
    };
    if (const EcTag* h = t.child(ec::kTagPartfileHash); h && h->as_hex()) r.hash = *h->as_hex();
    // refresh() matches reports to tasks by hash alone, so an entry without one is of no use.
    if (r.hash.empty()) continue;
    r.name = text(ec::kTagPartfileName);
    r.size = num(ec::kTagPartfileSizeFull).value_or(0);
    r.done = num(ec::kTagPartfileSizeDone).value_or(0);
    r.speed = num(ec::kTagPartfileSpeed).value_or(0);
    r.status = num(ec::kTagPartfileStatus).value_or(0);
    r.stopped = num(ec::kTagPartfileStopped).value_or(0) != 0;
    // These counts stay optional, unlike the values above that fall back to 0: ed2k_record() shows
    // a count amuled did not send as null.
    r.sources = num(ec::kTagPartfileSourceCount);
    r.sources_not_current = num(ec::kTagPartfileSourceCountNotCurrent);
    r.sources_transferring = num(ec::kTagPartfileSourceCountXfer);
    r.on_queue = num(ec::kTagKnownfileOnQueue);
    r.link = text(ec::kTagPartfileEd2kLink);
    if (const EcTag* a = t.child(ec::kTagKnownfileAichMasterhash)) {
      if (auto s = a->as_text()) r.aich = *s;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The configuration directory is always derived from the state directory, whatever the settings
// held. The program is looked up once, here, so an amuled installed later is noticed only by a new
// back end. Loading the tasks does not start amuled; the first tick() with an unfinished task, or
// a call that needs amuled, does.
Ed2kBackend::Ed2kBackend(Ed2kSettings settings, LogFile* log, Notify notify)
    : settings_(std::move(settings)), log_(log), notify_(std::move(notify)) {
  settings_.amuled.config_dir = settings_.state_dir / kAmuledDir;
  program_found_ = program_on_path(settings_.amuled.program);
  load();
}

Ed2kBackend::~Ed2kBackend() {
  shutdown();
}

// --- amuled -------------------------------------------------------------------------------

std::expected<void, std::string> Ed2kBackend::ensure_amuled() {
  // Returns at once when amuled is up, so callers can put this before any command that needs it.
  // Otherwise the caller is blocked while amuled starts, at most for its start timeout.
  if (amuled_ && amuled_->running()) return {};
  if (!settings_.enabled)
    return std::unexpected(std::string("ED2K is off (its port is 0 in the settings)"));
  if (!amuled_) amuled_ = std::make_unique<Amuled>(settings_.amuled);
  auto started = amuled_->start();
  if (!started) {
    if (log_) log_->error("ED2K: cannot start amuled: " + started.error());
    return started;
  }
  amuled_wanted_ = true;
  if (log_) log_->info("ED2K: started amuled pid=" + std::to_string(amuled_->pid()));
  // Downloads amuled does not know (its directory was lost) are handed to it again.
  refreshed_ = {};
  refresh(true);
  for (auto& task : tasks_) {
    // refresh() has just matched the queue to the tasks, so a missing report means amuled does not
    // list this download. Finished, failed and removed tasks are not handed over again.
    if ((task.state != State::Active && task.state != State::Paused) || task.report) continue;
    EcPacket add{ec::kOpAddLink, {EcTag::text(ec::kTagString, task.link)}};
    (void)amuled_->request(add);
    // The stop comes after the link because the command names the file by its hash, and amuled
    // needs to have the file before it can stop it.
    if (task.state == State::Paused) (void)partfile_command(kPauseOp, task);
  }
  const auto now = std::chrono::steady_clock::now();
  // A started amuled contacts the peers of all active downloads, so the start counts as a request
  // to each of them. Otherwise repeated restarts could exceed the polite rate without the ledger
  // noticing. save() follows so that the count also outlives this process.
  for (const auto* task : tasks_in({State::Active})) note_asked(*task, now);
  save();
  refresh(true);
  return {};
}

std::expected<void, std::string> Ed2kBackend::partfile_command(std::uint8_t opcode,
                                                               const Task& task) {
  // Does not start amuled; a caller that cannot be sure of it calls ensure_amuled() first. Success
  // means only that amuled answered with something other than a failure, and the new state shows
  // up with the next refresh().
  if (!amuled_ || !amuled_->running()) return std::unexpected(std::string("amuled is not running"));
  EcPacket p{opcode, {EcTag::hash(ec::kTagPartfile, hex_to_raw(task.hash))}};
  auto answer = amuled_->request(p);
  if (!answer) return std::unexpected(answer.error());
  if (answer->opcode == ec::kOpFailed) return std::unexpected(answer->reason());
  return {};
}

// Without `force`, a report younger than kRefreshAge is good enough, so a page that asks for many
// records at once costs one exchange with amuled. Code that has just changed something clears
// refreshed_, which makes the next unforced call read again. When the queue cannot be read, the
// tasks keep their old reports.
void Ed2kBackend::refresh(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - refreshed_ < kRefreshAge) return;
  if (!amuled_ || !amuled_->running()) return;
  refreshed_ = now;
  EcPacket ask{ec::kOpGetDloadQueue, {}};
  auto queue = amuled_->request(ask);
  if (!queue) {
    if (log_) log_->warn("ED2K: cannot read amuled's queue: " + queue.error());
    return;
  }
  auto reports = part_files_from_queue(*queue);
  for (auto& task : tasks_) {
    if (task.state != State::Active && task.state != State::Paused) continue;
    // Cleared before the search, so a file that has left amuled's queue ends up without a report.
    // tick() takes that as a hint that the file may be finished.
    task.report.reset();
    for (auto& r : reports) {
      if (r.hash == task.hash) task.report = r;
    }
  }
  EcPacket stats{ec::kOpStatReq, {EcTag::integer(ec::kTagDetailLevel, 0)}};
  // If this request fails, the previous figures stay. If it succeeds without one of the tags, the
  // Kad values become unknown and the upload speed 0.
  if (auto s = amuled_->request(stats); s && s->opcode == ec::kOpStats) {
    const EcTag* nodes = s->tag(ec::kTagStatsKadNodes);
    kad_nodes_ = nodes ? nodes->as_integer() : std::nullopt;
    const EcTag* fw = s->tag(ec::kTagStatsKadFirewalledUdp);
    kad_firewalled_ =
        fw && fw->as_integer() ? std::optional<bool>(*fw->as_integer() != 0) : std::nullopt;
    const EcTag* up = s->tag(ec::kTagStatsUlSpeed);
    upload_speed_ = up ? up->as_integer().value_or(0) : 0;
  }
}

// One round of upkeep. A round that had to start amuled ends there, and the downloads are looked
// at in the next one. The order below matters: fresh reports first, then sources and stalls, then
// completion, each judged on the same reading of the queue.
void Ed2kBackend::tick() {
  const bool unfinished = !tasks_in({State::Active, State::Paused}).empty();
  if (!unfinished && !amuled_wanted_) return;
  if (amuled_wanted_ && (!amuled_ || !amuled_->running())) {
    // Read before the new start, since the text is empty again once amuled runs.
    const std::string how = amuled_ ? amuled_->exit_text() : std::string{};
    // Restarts are limited by kMaxRestarts, so an amuled that dies each time ends in failed
    // downloads and not in an endless loop. When nothing is unfinished it stays down until a call
    // needs it.
    if (unfinished && restarts_ < kMaxRestarts) {
      ++restarts_;
      if (log_) log_->warn("ED2K: amuled ended (" + how + "); starting it again");
      if (auto r = ensure_amuled(); !r) {
        for (auto* t : tasks_in({State::Active, State::Paused}))
          fail(*t, "The ED2K back end could not be started again: " + r.error());
      }
    } else if (unfinished) {
      for (auto* t : tasks_in({State::Active, State::Paused}))
        fail(*t, "The ED2K back end (amuled) keeps ending");
      amuled_wanted_ = false;
    }
    return;
  }
  // amuled has not been asked for yet, typically because unfinished downloads were just loaded
  // from disk. This start does not count as a restart.
  if (!amuled_ || !amuled_->running()) {
    if (unfinished) {
      if (auto r = ensure_amuled(); !r) {
        for (auto* t : tasks_in({State::Active, State::Paused}))
          fail(*t, "The ED2K back end could not be started: " + r.error());
      }
    }
    return;
  }
  if (!unfinished) return;  // an idle amuled is not asked anything
  refresh(true);
  const auto now = std::chrono::steady_clock::now();
  // Gives the link again to a download that has no sources although its link names some. `fed`
  // spaces this out by kRefeedInterval; an unpause clears it so that the link goes out at the next
  // tick.
  for (auto* task : tasks_in({State::Active})) {
    // A file with all its bytes is being completed: a link given now gets in the way.
    if (!task->report || has_all_bytes(*task->report, task->size) ||
        task->report->sources.value_or(0) != 0 ||
        task->link.find("|sources,") == std::string::npos || now - task->fed < kRefeedInterval)
      continue;
    task->fed = now;
    (void)amuled_->request(EcPacket{ec::kOpAddLink, {EcTag::text(ec::kTagString, task->link)}});
  }
  for (auto* task : tasks_in({State::Active})) {
    if (task->report) ask_again_if_stalled(*task, now);
  }
  for (auto* task : tasks_in({State::Active, State::Paused})) {
    // amuled takes a finished file off its queue once it is in its incoming
    // directory, and now and then keeps listing it there as incomplete.
    const auto in_incoming = [&] {
      // Name and exact size both have to match, so a file still being copied there, or one of the
      // same name with another size, is not taken for the finished download.
      std::error_code ec;
      const auto done = amuled_->incoming_dir() / task->name;
      return std::filesystem::is_regular_file(done, ec) &&
             std::filesystem::file_size(done, ec) == task->size;
    };
    // Either sign, gone from the queue or all bytes done, is only a reason to look in the incoming
    // directory. A task without a report whose file is not there is left as it is and looked at
    // again in the next round.
    if (!task->report || task->report->done >= task->size) {
      if (in_incoming()) finish_download(*task);
      if (!task->report) continue;
    }
    // finish_download() may just have completed or failed the task. Without this check the old
    // report would finish it a second time, when its file has already been moved away.
    if (task->state != State::Active && task->state != State::Paused) continue;
    const auto status = task->report->status;
    if (status == ec::kPartfileComplete) {
      finish_download(*task);
    } else if (status == ec::kPartfileError) {
      fail(*task, "amuled reports an error with the file (disk full or unreadable part file)");
    } else {
      wake_if_not_finishing(*task, now);
    }
  }
}

// Saves before stopping, because the stop can take a while and the saved tasks should not depend
// on it. Clearing amuled_wanted_ keeps a later tick() from taking this exit for a crash and
// counting it as a restart.
void Ed2kBackend::shutdown() {
  save();
  if (amuled_ && amuled_->pid() > 0) {
    amuled_->stop();
    if (log_) log_->info("ED2K: amuled stopped");
  }
  amuled_wanted_ = false;
}

// A child's exit status can be collected only once. When the engine's handler got it first, it is
// passed on here so that Amuled does not wait for a process that is gone; other children's pids
// are ignored.
void Ed2kBackend::child_collected(pid_t pid, int status) {
  if (amuled_ && pid > 0 && amuled_->pid() == pid) amuled_->collected(status);
}

// --- tasks -------------------------------------------------------------------------------

Ed2kBackend::Task* Ed2kBackend::find(const std::string& gid) {
  for (auto& t : tasks_) {
    if (t.gid == gid) return &t;
  }
  return nullptr;
}

// Returns pointers into tasks_, taken as a snapshot: a caller may change the state of a task while
// going through the list, but must not add or erase tasks until it is done.
std::vector<Ed2kBackend::Task*> Ed2kBackend::tasks_in(std::initializer_list<State> states) {
  std::vector<Task*> out;
  for (auto& t : tasks_) {
    if (std::find(states.begin(), states.end(), t.state) != states.end()) out.push_back(&t);
  }
  return out;
}

// Sends a JSON-RPC notification in aria2's form, without an id because no reply is expected.
void Ed2kBackend::notify(std::string_view event, const std::string& gid) const {
  if (!notify_) return;
  json n{{"jsonrpc", "2.0"}, {"method", event}, {"params", json::array({json{{"gid", gid}}})}};
  notify_(n.dump());
}

// Ends a task in the Error state, whether or not amuled can be reached. `drop` also has amuled
// delete its part file; without it the bytes stay there. Failed tasks are not among those save()
// writes, so after a restart the download is no longer listed.
void Ed2kBackend::fail(Task& task, std::string why, bool drop) {
  if (log_) log_->error("ED2K: download " + task.gid + " failed: " + why);
  if (drop && amuled_ && amuled_->running()) (void)partfile_command(ec::kOpPartfileDelete, task);
  task.state = State::Error;
  task.error = std::move(why);
  save();
  notify("aria2.onDownloadError", task.gid);
}

// A download whose bytes have stood still for a while, with sources amuled
// knows, is stopped and resumed and given its link again: it then asks its
// sources afresh over a new connection (a stopped file also looks its
// sources up in Kad again) and goes on from its part file. amuled itself
// waits for its download timeout or its next reask, up to half an hour:
// after a connection is lost the uploader cannot call back when we have no
// reachable address (no server, Kad firewalled), an uploader can go on
// counting a dead connection as its downloader's, and a peer amuled dropped
// is not taken again from the link for a while. A peer that counts as
// sending and sends nothing gets a new connection after a short wait; then
// the waits grow (30 s twice, then three times longer each time, at most 30
// minutes) so that a peer that merely keeps us queued is not asked so often
// that it bans us.
void Ed2kBackend::ask_again_if_stalled(Task& task, std::chrono::steady_clock::time_point now) {
  const auto& r = *task.report;
  if (has_all_bytes(r, task.size)) return;  // amuled is finishing it
  // An unset `progressed` marks the first look since the task was loaded, added, paused or
  // resumed. That look only sets the starting point, and a stall is measured from it.
  if (r.done != task.seen_done || task.progressed == std::chrono::steady_clock::time_point{}) {
    if (r.done != task.seen_done) task.stall_asks = 0;
    // Bytes that were in the part file before the first look do not count as received. With 5 MB
    // at the first look and 6 MB at the next, only the second sets `received`, which later allows
    // asking sources amuled found itself.
    if (r.done != task.seen_done && task.progressed != std::chrono::steady_clock::time_point{})
      task.received = true;
    task.seen_done = r.done;
    task.progressed = now;
    return;
  }
  const std::vector<std::string> named = ed2k_link_sources(task.link);
  // The short wait applies only to the first ask. If a peer still counts as sending after that,
  // the growing waits take over.
  const auto wait = r.sources_transferring.value_or(0) != 0 && task.stall_asks == 0
                        ? kSilentTransferWait
                        : ed2k_stall_wait(task.stall_asks);
  if (r.stopped || now - task.progressed < wait) return;
  const StallAsk ask =
      ed2k_stall_ask(named.size(), r.sources.value_or(0), task.received, task.stall_asks);
  if (ask == StallAsk::Nobody) return;
  std::vector<std::string> peers = named;
  if (ask == StallAsk::Sources) peers.emplace_back(kFoundPeers);
  const std::string whom = ask == StallAsk::Sources ? "its sources" : "the peers its link names";
  // Resuming and feeding the link reach all the peers at once, so the one that has to be left
  // alone longest decides. If two may be asked now and a third in 40 s, the download waits 40 s.
  auto allowed = now;
  for (const auto& peer : peers) allowed = std::max(allowed, asks_.may_ask_at(peer, now));
  if (allowed > now) {
    // The permitted time stays the same from tick to tick while nobody is asked, so comparing it
    // with held_until logs each delay once and not in every round.
    if (log_ && task.held_until != allowed)
      log_->info("ED2K: download " + task.gid + " asks " + whom + " again in " +
                 duration_text(allowed - now) +
                 ", so that they do not take the requests for aggressive ones");
    task.held_until = allowed;
    return;
  }
  if (log_)
    log_->info("ED2K: download " + task.gid + " has had no data for " +
               std::to_string(wait.count()) + " s; asking " + whom + " again");
  // Counted before the commands are sent, so an ask that fails also has to sit out the next wait
  // and is not repeated at every tick.
  ++task.stall_asks;
  task.progressed = now;
  if (!partfile_command(ec::kOpPartfileStop, task) ||
      !partfile_command(ec::kOpPartfileResume, task))
    return;
  task.fed = now;
  (void)amuled_->request(EcPacket{ec::kOpAddLink, {EcTag::text(ec::kTagString, task.link)}});
  note_asked(task, now);
  save();
  refreshed_ = {};
}

// A request for a download reaches the peers its link names, and may reach
// the sources amuled finds through Kad or a server. EC does not say who those
// are, so they are counted as one peer that all downloads share: a peer
// counts our requests, whatever the file.
void Ed2kBackend::note_asked(const Task& task, std::chrono::steady_clock::time_point now) {
  for (const auto& peer : ed2k_link_sources(task.link)) asks_.asked(peer, now);
  asks_.asked(kFoundPeers, now);
}

// amuled checks a file that has all its bytes and then moves it to its
// incoming directory in tasks run one after the other on a thread of their
// own, which ends when it finds no task left. A task queued just as that
// thread is ending waits until the next task is queued, and when none comes
// the file is never finished. Reloading the shared files queues a task (an
// AICH check) and so starts the thread again, which runs the waiting ones
// first. A download amuled still has not finished after the time the file
// needs fails in words; its bytes stay with amuled, which may still be busy
// with them.
void Ed2kBackend::wake_if_not_finishing(Task& task, std::chrono::steady_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Having all bytes must last without a break: if amuled falls back below that, the clock is
  // cleared and the limit starts anew the next time.
  if (!has_all_bytes(*task.report, task.size)) {
    task.whole_since = {};
    return;
  }
  // woken_at starts equal to whole_since, so the first wake comes one full kFirstCompletionWake
  // after the file became whole, and the second twice that time after the first.
  if (task.whole_since == std::chrono::steady_clock::time_point{}) {
    task.whole_since = task.woken_at = now;
    task.wakes = 0;
    return;
  }
  const auto whole_for = duration_cast<seconds>(now - task.whole_since);
  if (whole_for >= ed2k_completion_limit(task.size)) {
    fail(task,
         "amuled has had all the bytes of the file for " + std::to_string(whole_for.count()) +
             " s and has not finished it",
         false);
    return;
  }
  if (now - task.woken_at < ed2k_completion_wake_wait(task.wakes)) return;
  if (log_)
    log_->info("ED2K: download " + task.gid + " has had all its bytes for " +
               std::to_string(whole_for.count()) +
               " s and amuled has not finished it; waking amuled's file tasks");
  ++task.wakes;
  task.woken_at = now;
  (void)amuled_->request(EcPacket{ec::kOpSharedFilesReload, {}});
  refreshed_ = {};
}

// Needs amuled_ to exist, which tick() has checked. Each way out leaves the task either Complete
// or Error, so it is not picked up again. The file is looked for under the name amuled reports,
// then under the link's name, then by size.
void Ed2kBackend::finish_download(Task& task) {
  std::error_code ec;
  const auto incoming = amuled_->incoming_dir();
  std::filesystem::path source = incoming / (task.report ? task.report->name : task.name);
  if (!std::filesystem::is_regular_file(source, ec)) source = incoming / task.name;
  if (!std::filesystem::is_regular_file(source, ec)) {
    // amuled renames a file whose name is taken: find it by size.
    source.clear();
    for (const auto& entry : std::filesystem::directory_iterator(incoming, ec)) {
      if (entry.is_regular_file(ec) && entry.file_size(ec) == task.size) source = entry.path();
    }
  }
  if (source.empty()) {
    fail(task, "amuled finished the file but it is not in its incoming directory");
    return;
  }
  std::filesystem::create_directories(task.dir, ec);
  // A file already in the target directory is not overwritten. The name can therefore differ from
  // the one in the link, which is why task.path is set again after the move.
  const auto target = free_target(task.dir, task.name);
  if (auto moved = move_file(source, target); !moved) {
    fail(task, "cannot move the finished file to " + target.string() + ": " + moved.error());
    return;
  }
  EcPacket clear{ec::kOpClearCompleted, {}};
  (void)amuled_->request(clear);
  task.path = target.string();
  task.state = State::Complete;
  if (log_) log_->info("ED2K: download " + task.gid + " complete: " + task.path);
  save();
  notify("aria2.onDownloadComplete", task.gid);
}

// Changes only our own record; the callers send amuled its command first and come here when it
// agreed. Clearing the stall fields makes the next look a first look, so time spent paused does
// not count as a stall, and found sources are asked again only after new data has arrived.
void Ed2kBackend::set_paused(Task& task, bool paused) {
  task.state = paused ? State::Paused : State::Active;
  task.progressed = {};  // a pause is no stall
  task.stall_asks = 0;
  task.received = false;
  refreshed_ = {};
  save();
  notify(paused ? "aria2.onDownloadPause" : "aria2.onDownloadStart", task.gid);
}

// The task stays listed as removed, like an aria2 download result, until removeDownloadResult or
// purgeDownloadResult erases it. It is no longer saved, so it does not come back after a restart.
void Ed2kBackend::remove_task(Task& task) {
  if (amuled_ && amuled_->running()) (void)partfile_command(ec::kOpPartfileDelete, task);
  task.state = State::Removed;
  task.report.reset();
  save();
  notify("aria2.onDownloadStop", task.gid);
}

// answer() has already made sure that params[0] is an array holding an ED2K link. The first such
// link is used and the rest of the list ignored. All checks that need no amuled come before
// ensure_amuled(), so a bad request does not start a process.
RpcOutcome Ed2kBackend::add_uri(const json& params) {
  std::string uri;
  for (const auto& u : params[0]) {
    if (u.is_string() && is_ed2k_uri(u.get_ref<const std::string&>())) {
      uri = u.get<std::string>();
      break;
    }
  }
  auto link = parse_ed2k_file_link(uri);
  if (!link) return failure("Cannot add the ED2K link: " + link.error());
  const json options = params.size() > 1 && params[1].is_object() ? params[1] : json::object();
  std::string gid = string_member(options, "gid");
  if (!gid.empty() && !is_gid(gid)) return failure("The GID must be 16 hexadecimal digits");
  if (gid.empty()) gid = random_gid();
  // GIDs are kept in lower case because find() compares them exactly; the same GID written in
  // capitals is then recognised as already in use.
  gid = [&] {
    std::string lower = gid;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }();
  if (find(gid) != nullptr) return failure("GID#" + gid + " is already in use");
  // Only an unfinished download blocks the file. One that is complete, failed or removed may be
  // added again under a new GID.
  for (const auto& t : tasks_) {
    if (t.hash == link->hash && (t.state == State::Active || t.state == State::Paused))
      return failure("This ED2K file is already being downloaded (GID#" + t.gid + ")");
  }
  std::string dir = string_member(options, "dir");
  if (dir.empty()) dir = settings_.default_dir;
  if (auto r = ensure_amuled(); !r) return failure("ED2K is not available: " + r.error());

  // Trimmed: amuled takes the link text as it is.
  std::string text = uri;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
    text.erase(text.begin());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
    text.pop_back();
  // amuled reads the scheme and kind in lower case only.
  text = "ed2k://|file|" + text.substr(13);
  EcPacket add{ec::kOpAddLink, {EcTag::text(ec::kTagString, text)}};
  auto answer = amuled_->request(add);
  if (!answer) return failure("ED2K is not available: " + answer.error());
  refresh(true);
  Task task;
  task.gid = gid;
  task.link = text;
  task.hash = link->hash;
  task.name = link->name;
  task.size = link->size;
  task.dir = dir;
  task.path = (std::filesystem::path(dir) / link->name).string();
  task.fed = std::chrono::steady_clock::now();
  if (answer->opcode == ec::kOpFailed) {
    // "already on list" is fine when amuled still has the file from before.
    bool known = false;
    EcPacket ask{ec::kOpGetDloadQueue, {}};
    if (auto queue = amuled_->request(ask)) {
      for (auto& r : part_files_from_queue(*queue)) known = known || r.hash == link->hash;
    }
    if (!known) {
      const std::string why = answer->reason();
      return failure("amuled refused the ED2K link" + (why.empty() ? std::string{} : ": " + why));
    }
  }
  // A command is sent in both cases, because amuled may still have the file from before and hold
  // it in the other state.
  const bool paused = string_member(options, "pause") == "true";
  if (paused) {
    task.state = State::Paused;
    (void)partfile_command(kPauseOp, task);
  } else {
    (void)partfile_command(ec::kOpPartfileResume, task);
  }
  // A paused download asks nobody, so it is not counted. This has to happen before the move into
  // tasks_, after which `task` no longer holds its link.
  if (!paused) note_asked(task, std::chrono::steady_clock::now());
  tasks_.push_back(std::move(task));
  // The new task is in the list only now, so this reading is the one that gives it its first
  // report.
  refresh(true);
  save();
  if (!paused) notify("aria2.onDownloadStart", gid);
  if (log_) log_->info("ED2K: added " + gid + " " + link->name);
  return ok(gid);
}

// Handles the calls that name one download. Calls that change it talk to amuled first and touch
// the task only on success, so a refused pause leaves it active; a removal is the exception and
// goes through regardless.
RpcOutcome Ed2kBackend::on_task(const std::string& method, Task& task, const json& params) {
  const bool unfinished = task.state == State::Active || task.state == State::Paused;
  if (method == "aria2.tellStatus") {
    refresh(false);
    return ok(status_of(task, params.size() > 1 ? params[1] : json()));
  }
  if (method == "aria2.getFiles") {
    refresh(false);
    // Builds the full status and picks one member, so the file list cannot drift from the one
    // tellStatus gives.
    return ok(status_of(task, json::array({"files"}))["files"]);
  }
  // aria2 clients ask for these routinely, so they get an empty list and not an error.
  if (method == "aria2.getUris" || method == "aria2.getPeers" || method == "aria2.getServers")
    return ok(json::array());
  if (method == "aria2.getOption") return ok(json{{"dir", task.dir}});
  if (method == "aria2.pause" || method == "aria2.forcePause") {
    if (!unfinished) return failure("GID#" + task.gid + " cannot be paused now");
    if (task.state == State::Paused) return ok(task.gid);
    if (auto r = partfile_command(kPauseOp, task); !r)
      return failure("amuled could not pause the download: " + r.error());
    set_paused(task, true);
    return ok(task.gid);
  }
  if (method == "aria2.unpause") {
    if (task.state != State::Paused) return failure("GID#" + task.gid + " cannot be unpaused now");
    if (auto r = ensure_amuled(); !r) return failure("ED2K is not available: " + r.error());
    if (auto r = partfile_command(ec::kOpPartfileResume, task); !r)
      return failure("amuled could not resume the download: " + r.error());
    task.fed = {};  // the link's sources go to amuled again at the next look
    // Before set_paused(), whose save() then also writes this request to disk.
    note_asked(task, std::chrono::steady_clock::now());
    set_paused(task, false);
    return ok(task.gid);
  }
  if (method == "aria2.remove" || method == "aria2.forceRemove") {
    if (!unfinished) return failure("Active Download not found for GID#" + task.gid);
    remove_task(task);
    return ok(task.gid);
  }
  if (method == "aria2.removeDownloadResult") {
    if (unfinished) return failure("Could not remove download result of GID#" + task.gid);
    const std::string gid = task.gid;  // `task` moves while the list closes up
    std::erase_if(tasks_, [&](const Task& t) { return t.gid == gid; });
    save();
    return ok("OK");
  }
  return failure("This call is not available for ED2K downloads");
}

// --- searches ------------------------------------------------------------------------

RpcOutcome Ed2kBackend::start_search(const json& params) {
  std::string keyword =
      params.size() > 0 && params[0].is_string() ? params[0].get<std::string>() : std::string{};
  while (!keyword.empty() && std::isspace(static_cast<unsigned char>(keyword.front())) != 0)
    keyword.erase(keyword.begin());
  while (!keyword.empty() && std::isspace(static_cast<unsigned char>(keyword.back())) != 0)
    keyword.pop_back();
  if (keyword.empty()) return failure("ED2K search keyword is empty");
  if (auto r = ensure_amuled(); !r) return failure("ED2K is not available: " + r.error());
  // The requests for progress and results do not say which search they mean, so after the new
  // start they concern the new one. Each search still running is therefore read a last time and
  // closed with what it has found.
  for (auto& earlier : searches_) {
    if (earlier.running) {
      read_search(earlier);
      earlier.running = false;
    }
  }
  EcTag what = EcTag::integer(ec::kTagSearchType, ec::kSearchKad);
  what.children.push_back(EcTag::text(ec::kTagSearchName, keyword));
  what.children.push_back(EcTag::text(ec::kTagSearchFileType, ""));
  auto answer = amuled_->request(EcPacket{ec::kOpSearchStart, {what}});
  if (!answer) return failure("ED2K is not available: " + answer.error());
  if (answer->opcode != ec::kOpStrings)
    return failure("The ED2K search could not start: " + answer->reason());
  Search search;
  search.gid = random_gid();
  search.keyword = keyword;
  searches_.push_back(search);
  if (log_) log_->info("ED2K: search " + search.gid + " started");
  return ok(search.gid);
}

// Progress is asked before the results: when it says finished, the results fetched after it are
// the whole list, whereas the other order could miss the last ones. If the results cannot be read,
// the earlier ones stay and the search remains active.
void Ed2kBackend::read_search(Search& search) {
  if (!search.running || !amuled_ || !amuled_->running()) return;
  auto progress = amuled_->request(EcPacket{ec::kOpSearchProgress, {}});
  auto found = amuled_->request(EcPacket{ec::kOpSearchResults, {}});
  if (!found) return;
  json results = json::array();
  for (const auto& t : found->tags) {
    if (t.name != ec::kTagSearchfile) continue;
    const auto num = [&](std::uint16_t name) {
      const EcTag* c = t.child(name);
      return c && c->as_integer() ? std::to_string(*c->as_integer()) : std::string("0");
    };
    const EcTag* name = t.child(ec::kTagPartfileName);
    const EcTag* hash = t.child(ec::kTagPartfileHash);
    // Without a name and a hash no link can be built, so such an entry is left out.
    if (name == nullptr || hash == nullptr || !name->as_text() || !hash->as_hex()) continue;
    const std::string size = num(ec::kTagPartfileSizeFull);
    std::string escaped;
    // Held here: a range-for over the optional's value would outlive the optional.
    const std::string file_name = *name->as_text();
    for (unsigned char c : file_name) {
      // The bar separates the fields of a link and the percent sign starts an escape, so both are
      // encoded, as are control characters: "a|b%" becomes "a%7Cb%25". Bytes from 0x80 up stay as
      // they are, which keeps UTF-8 names intact. The buffer holds three characters and the
      // closing zero.
      if (c == '|' || c == '%' || c < 0x20) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        escaped += buf;
      } else {
        escaped.push_back(static_cast<char>(c));
      }
    }
    results.push_back(
        json{{"name", file_name},
             {"size", size},
             {"hash", *hash->as_hex()},
             {"sources", num(ec::kTagPartfileSourceCount)},
             {"completeSources", num(ec::kTagPartfileSourceCountXfer)},
             {"ed2kLink", "ed2k://|file|" + escaped + "|" + size + "|" + *hash->as_hex() + "|/"}});
  }
  search.results = std::move(results);
  if (progress && progress->tag(ec::kTagSearchStatus)) {
    const auto value = progress->tag(ec::kTagSearchStatus)->as_integer().value_or(0);
    if (value >= ec::kSearchFinished) search.running = false;
  }
}

// Also answers for a finished or removed search: read_search() then does nothing and the stored
// results are returned.
RpcOutcome Ed2kBackend::search_results(Search& search) {
  read_search(search);
  return ok(json{{"gid", search.gid},
                 {"keyword", search.keyword},
                 {"status", search.removed   ? "removed"
                            : search.running ? "active"
                                             : "complete"},
                 {"resultCount", std::to_string(search.results.size())},
                 {"results", search.results}});
}

std::optional<RpcOutcome> Ed2kBackend::on_search(const std::string& method, Search& search) {
  if (method == "aria2.getEd2kSearchResults") return search_results(search);
  if (method == "aria2.forceRemove" || method == "aria2.remove") {
    if (search.running && amuled_ && amuled_->running())
      (void)amuled_->request(EcPacket{ec::kOpSearchStop, {}});
    search.running = false;
    search.removed = true;
    return ok(search.gid);
  }
  if (method == "aria2.removeDownloadResult") {
    // As with downloads, the record can be erased only when the search has ended or was removed.
    if (!search.removed && search.running)
      return failure("Could not remove download result of GID#" + search.gid);
    // Copied because `search` refers to an element of the list that is about to be changed.
    const std::string gid = search.gid;
    std::erase_if(searches_, [&](const Search& s) { return s.gid == gid; });
    return ok("OK");
  }
  if (method == "aria2.tellStatus") {
    return ok(json{{"gid", search.gid},
                   {"status", search.removed   ? "removed"
                              : search.running ? "active"
                                               : "complete"}});
  }
  return failure("This call is not available for ED2K searches");
}

bool Ed2kBackend::available() const {
  return settings_.enabled && program_found_;
}

// No value means the call is not for this back end and the caller has to find another answer; a
// failure is an answer of its own. Searches are looked up before downloads, since both are
// addressed by a GID in the first parameter.
std::optional<RpcOutcome> Ed2kBackend::answer(const std::string& method, const json& params) {
  // Without amuled the engine refuses ED2K as it does every call it cannot carry
  // out; the downloads saved earlier stay this back end's and fail in words.
  if (!program_found_ && tasks_.empty()) return std::nullopt;
  if (method == "aria2.ed2kSearch") return start_search(params);
  if (method == "aria2.getEd2kSearchResults") {
    const std::string gid =
        params.size() > 0 && params[0].is_string() ? params[0].get<std::string>() : std::string{};
    for (auto& search : searches_) {
      if (search.gid == gid) return search_results(search);
    }
    return failure("No ED2K search has GID#" + gid);
  }
  if (params.is_array() && !params.empty() && params[0].is_string()) {
    for (auto& search : searches_) {
      if (search.gid == params[0].get_ref<const std::string&>()) return on_search(method, search);
    }
  }
  if (method == "aria2.addUri") {
    if (!params.is_array() || params.empty() || !params[0].is_array()) return std::nullopt;
    const bool ed2k = std::any_of(params[0].begin(), params[0].end(), [](const json& u) {
      return u.is_string() && is_ed2k_uri(u.get_ref<const std::string&>());
    });
    if (!ed2k) return std::nullopt;
    return add_uri(params);
  }
  if (!params.is_array() || params.empty() || !params[0].is_string()) return std::nullopt;
  Task* task = find(params[0].get<std::string>());
  // An unknown GID is no error here, because it may belong to a download of aria2c.
  if (task == nullptr) return std::nullopt;
  return on_task(method, *task, params);
}

void Ed2kBackend::merge(const std::string& method, const json& params, RpcOutcome& outcome) {
  if (method == "aria2.getVersion" && outcome.ok && outcome.value.is_object()) {
    // The page offers ED2K links and search only when this says so.
    if (available()) outcome.value["capabilities"]["ed2k"] = true;
    return;
  }
  // A failed outcome is left untouched, so its error reaches the client as it is.
  if (tasks_.empty() || !outcome.ok) return;
  const auto keys_at = [&](std::size_t i) { return params.size() > i ? params[i] : json(); };
  const auto append = [&](std::initializer_list<State> states, const json& keys, std::size_t room) {
    if (!outcome.value.is_array()) return;
    for (auto* t : tasks_in(states)) {
      if (room == 0) break;
      outcome.value.push_back(status_of(*t, keys));
      --room;
    }
  };
  // aria2c's page came short of `num`: its list ended, and ours follows it.
  const auto room_after = [&]() -> std::size_t {
    const auto num =
        params.size() > 1 && params[1].is_number_integer() ? params[1].get<std::int64_t>() : 0;
    const auto have =
        outcome.value.is_array() ? static_cast<std::int64_t>(outcome.value.size()) : 0;
    const auto offset =
        params.size() > 0 && params[0].is_number_integer() ? params[0].get<std::int64_t>() : 0;
    // With `num` 10 and 4 entries from aria2c, 6 of ours still fit. A missing `num` reads as 0 and
    // leaves no room. A negative offset counts from the end of the list in aria2, and nothing is
    // appended for it.
    if (offset < 0 || num <= have) return 0;
    return static_cast<std::size_t>(num - have);
  };
  // tellActive takes the wanted keys as its first parameter; the other two take offset and count
  // first, so their keys are the third.
  if (method == "aria2.tellActive") {
    refresh(false);
    append({State::Active}, keys_at(0), SIZE_MAX);
  } else if (method == "aria2.tellWaiting") {
    refresh(false);
    append({State::Paused}, keys_at(2), room_after());
  } else if (method == "aria2.tellStopped") {
    // No refresh here, because refresh() updates only active and paused tasks.
    append({State::Complete, State::Error, State::Removed}, keys_at(2), room_after());
  } else if (method == "aria2.getGlobalStat" && outcome.value.is_object()) {
    refresh(false);
    // aria2 sends its figures as strings, so they are read, added up and written back as text:
    // "1000" and 500 give "1500". A missing figure counts as 0.
    const auto add = [&](const char* key, std::uint64_t n) {
      std::uint64_t base = 0;
      const std::string have = string_member(outcome.value, key);
      if (!have.empty()) base = std::strtoull(have.c_str(), nullptr, 10);
      outcome.value[key] = std::to_string(base + n);
    };
    std::uint64_t speed = 0;
    for (auto* t : tasks_in({State::Active})) speed += t->report ? t->report->speed : 0;
    add("downloadSpeed", speed);
    add("uploadSpeed", upload_speed_);
    add("numActive", tasks_in({State::Active}).size());
    add("numWaiting", tasks_in({State::Paused}).size());
    const auto stopped = tasks_in({State::Complete, State::Error, State::Removed}).size();
    add("numStopped", stopped);
    add("numStoppedTotal", stopped);
  } else if (method == "aria2.pauseAll" || method == "aria2.forcePauseAll") {
    for (auto* t : tasks_in({State::Active})) {
      // Only tasks for which amuled took the command change state; the others stay as they were,
      // without an error in the outcome.
      if (partfile_command(kPauseOp, *t)) set_paused(*t, true);
    }
  } else if (method == "aria2.unpauseAll") {
    for (auto* t : tasks_in({State::Paused})) {
      if (partfile_command(ec::kOpPartfileResume, *t)) {
        t->fed = {};
        set_paused(*t, false);
      }
    }
  } else if (method == "aria2.purgeDownloadResult") {
    std::erase_if(tasks_, [](const Task& t) {
      return t.state == State::Complete || t.state == State::Error || t.state == State::Removed;
    });
    save();
  } else if (method == "aria2.saveSession") {
    save();
  }
}

// --- records -----------------------------------------------------------------------------

json Ed2kBackend::ed2k_record(const Task& task) const {
  const auto& r = task.report;
  const bool live = r.has_value();
  std::optional<std::string> done;
  if (live) done = std::to_string(r->done);
  // A finished file has left amuled's queue or is about to, so its own size is used instead of a
  // report that may be old or absent.
  if (task.state == State::Complete) done = std::to_string(task.size);
  json o = json::object();
  // Every member of the record, in its order; what amuled does not report is null.
  o["ed2kLink"] = live && !r->link.empty() ? r->link : task.link;
  o["hash"] = task.hash;
  o["name"] = task.name;
  o["length"] = std::to_string(task.size);
  o["completedLength"] = text_or_null(done);
  o["partHashCount"] = nullptr;
  o["aichRoot"] = live && !r->aich.empty() ? json(r->aich) : json(nullptr);
  o["serverCount"] = nullptr;
  o["connectedServerCount"] = nullptr;
  o["peerCount"] = text_or_null(live ? opt_text(r->sources) : std::nullopt);
  o["queuedPeerCount"] = text_or_null(live ? opt_text(r->on_queue) : std::nullopt);
  o["acceptedPeerCount"] = text_or_null(live ? opt_text(r->sources_transferring) : std::nullopt);
  o["deadPeerCount"] = nullptr;
  o["lowIdPeerCount"] = nullptr;
  o["callbackWaitingPeerCount"] = nullptr;
  o["kadNodeCount"] = text_or_null(opt_text(kad_nodes_));
  o["kadRouterCount"] = nullptr;
  o["kadFirewalled"] = kad_firewalled_ ? json(*kad_firewalled_) : json(nullptr);
  o["kadObservedAddressCount"] = nullptr;
  o["searchActive"] = nullptr;
  o["searchMoreResults"] = nullptr;
  o["searchResultCount"] = nullptr;
  o["sharingTime"] = nullptr;
  o["uploadingPeerCount"] = nullptr;
  o["waitingUploadPeerCount"] = nullptr;
  o["peerCreditCount"] = nullptr;
  return o;
}

// The status in aria2's form, with the ED2K record as an extra member. It uses the stored report
// and asks amuled nothing, so a caller that wants current figures calls refresh() first.
json Ed2kBackend::status_of(const Task& task, const json& keys) const {
  const auto& r = task.report;
  std::uint64_t done = r ? r->done : 0;
  if (task.state == State::Complete) done = task.size;
  // A paused task shows no speed, even when its last report still carries one from before the
  // pause.
  const std::uint64_t speed = r && task.state == State::Active ? r->speed : 0;
  json s = json::object();
  s["gid"] = task.gid;
  s["status"] = state_name(static_cast<int>(task.state));
  s["totalLength"] = std::to_string(task.size);
  s["completedLength"] = std::to_string(done);
  s["uploadLength"] = "0";
  s["downloadSpeed"] = std::to_string(speed);
  s["uploadSpeed"] = "0";
  s["connections"] =
      std::to_string(r && task.state == State::Active ? r->sources_transferring.value_or(0) : 0);
  s["dir"] = task.dir;
  s["errorCode"] = task.state == State::Error ? "1" : "0";
  if (task.state == State::Error) s["errorMessage"] = task.error;
  s["files"] = json::array({json{{"index", "1"},
                                 {"path", task.path},
                                 {"length", std::to_string(task.size)},
                                 {"completedLength", std::to_string(done)},
                                 {"selected", "true"},
                                 {"uris", json::array()}}});
  s["ed2k"] = ed2k_record(task);
  // No keys means the whole record. Otherwise only the named members are returned, so ["gid",
  // "status"] gives two; names that do not exist are passed over without an error.
  if (!keys.is_array() || keys.empty()) return s;
  json picked = json::object();
  for (const auto& k : keys) {
    if (!k.is_string()) continue;
    const auto it = s.find(k.get<std::string>());
    if (it != s.end()) picked[it.key()] = *it;
  }
  return picked;
}

// --- saved tasks -----------------------------------------------------------------------

void Ed2kBackend::load() {
  std::ifstream in(settings_.state_dir / kTasksFile);
  // No file is the normal case at a first start, so there is no warning.
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing without exceptions gives a discarded value for broken text, which is no object and so
  // ends in the warning below.
  const json doc = json::parse(ss.str(), nullptr, false);
  if (!doc.is_object() || !doc["tasks"].is_array()) {
    if (log_) log_->warn("ED2K: the saved downloads could not be read; starting without them");
    return;
  }
  for (const auto& t : doc["tasks"]) {
    auto link = parse_ed2k_file_link(string_member(t, "link"));
    const std::string gid = string_member(t, "gid");
    // One bad entry does not cost the others: a link that does not parse, a malformed GID or a GID
    // already loaded skips just that entry. Hash, name and size are not in the file but come from
    // the link again, so they cannot disagree with it.
    if (!link || !is_gid(gid) || find(gid)) continue;
    Task task;
    task.gid = gid;
    task.link = string_member(t, "link");
    task.hash = link->hash;
    task.name = link->name;
    task.size = link->size;
    task.dir = string_member(t, "dir");
    task.path = string_member(t, "path");
    if (task.path.empty()) task.path = (std::filesystem::path(task.dir) / task.name).string();
    // Anything but "paused" loads as active and will be started by tick().
    task.state = string_member(t, "status") == "paused" ? State::Paused : State::Active;
    tasks_.push_back(std::move(task));
  }
  // The requests made before a restart still count for the 590 s rule.
  if (doc.contains("asked"))
    asks_.restore(doc["asked"], std::chrono::steady_clock::now(), std::chrono::system_clock::now());
}

// Only unfinished downloads are kept, as in aria2c's session, beside the
// requests that still count against a peer.
void Ed2kBackend::save() const {
  // Without a state directory nothing is kept between runs.
  if (settings_.state_dir.empty()) return;
  json list = json::array();
  for (const auto& t : tasks_) {
    if (t.state != State::Active && t.state != State::Paused) continue;
    list.push_back(json{{"gid", t.gid},
                        {"link", t.link},
                        {"dir", t.dir},
                        {"path", t.path},
                        {"status", t.state == State::Paused ? "paused" : "active"}});
  }
  const json asked =
      asks_.saved(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
  const std::string text = json{{"tasks", list}, {"asked", asked}}.dump(1) + "\n";
  const auto final_path = settings_.state_dir / kTasksFile;
  // The text is written to a second file that then replaces the real one by a rename, so a crash
  // on the way leaves the previous list in place and not a truncated one.
  const auto tmp = final_path.string() + ".tmp";
  std::error_code ec;
  std::filesystem::create_directories(settings_.state_dir, ec);
  // Readable by the owner only, and closed on exec so that a child process does not inherit it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (log_) log_->error("ED2K: cannot save the downloads: " + std::string(std::strerror(errno)));
    return;
  }
  // A short write, for example on a full disk, counts as a failure. The fsync comes before the
  // rename so that the final name does not point to data that has not reached the disk.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    if (log_) log_->error("ED2K: cannot save the downloads to " + final_path.string());
    ::unlink(tmp.c_str());
  }
}

}  // namespace vantoro::ed2k
