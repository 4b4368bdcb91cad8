/*
 * Edits torrent files at the bencode level and manages a directory of them named by the SHA-1 of
 * their bytes. The tracker and web seed edits both go through rewrite_torrent, which replaces
 * top-level keys and copies the rest. TorrentStore holds just its directory path and reads the
 * disk afresh on each call. Moving torrents out of download folders takes three steps in order:
 * adopt copies them and returns a changed session text, the caller puts that text in place, and
 * remove_originals then deletes the duplicates. Cleaning up pairs list with forget_unused.
 */
#include "bt_torrents.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "base/bytes.h"
#include "bencode.h"
#include "net/text.h"
#include "torrent.h"

namespace vantoro {

namespace {

// A bencoded string is its length in bytes, a colon and the bytes: "url-list" becomes
// "8:url-list".
std::string bencoded_text(std::string_view s) {
  return std::to_string(s.size()) + ":" + std::string(s);
}

// The items "a" and "bc" give "l1:a2:bce"; no items give "le", which is a valid empty list and not
// the empty text that rewrite_torrent takes as a removal.
std::string bencoded_list(const std::vector<std::string>& items) {
  std::string out = "l";
  for (const auto& item : items) out += bencoded_text(item);
  return out + "e";
}

// The top-level dictionary with the entries of `replaced` set to their new
// encodings (an empty one takes the key out); every other entry, the info
// dictionary above all, is copied as it was encoded.
std::expected<std::string, std::string> rewrite_torrent(
    std::string_view metainfo, const std::vector<std::pair<std::string, std::string>>& replaced) {
  auto root = decode_bencode(metainfo);
  if (!root) return std::unexpected("the kept torrent cannot be read: " + root.error().message);
  if (!root->is_dict() || root->find("info") == nullptr)
    return std::unexpected(std::string("the kept torrent holds no info dictionary"));
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, value] : root->dict) {
    const bool gone = std::any_of(replaced.begin(), replaced.end(),
                                  [&](const auto& r) { return r.first == key; });
    // Old values of the replaced keys are left out here whether or not a new one follows, so a key
    // cannot appear twice in the result.
    if (!gone) entries.emplace_back(std::string(key), std::string(value.raw));
  }
  for (const auto& [key, encoded] : replaced) {
    if (!encoded.empty()) entries.emplace_back(key, encoded);
  }
  // BEP 3: keys sorted as raw byte strings.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "d";
  for (const auto& [key, encoded] : entries) out += bencoded_text(key) + encoded;
  return out + "e";
}

std::string sha1_hex_of(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha1(), nullptr);
  // SHA-1 yields 20 bytes, so the text has 40 hex digits, the length is_kept_torrent_name expects
  // before ".torrent".
  return kestrune::hex_lower(std::span(digest.data(), n));
}

// A torrent named like the ones aria2c keeps, in `dir`, whose v1 info hash is `hash`.
std::string kept_torrent_in(const std::filesystem::path& dir, std::string_view hash) {
  if (dir.empty()) return {};
  const std::string wanted = kestrune::net::ascii_lowercase(hash);
  std::error_code ec;
  // With the error code given, a directory that does not exist yields an empty range, and the
  // search ends with "" instead of an exception.
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    // The file name is a hash of the whole file, not the info hash, so it can only rule files out.
    // Those that pass must be read and inspected to learn which download they belong to.
    if (!is_kept_torrent_name(item.path().filename().string())) continue;
    const auto bytes = read_kept_torrent(item.path());
    if (!bytes) continue;
    const auto inspected = inspect_torrent(*bytes);
    if (inspected && kestrune::net::ascii_lowercase(inspected->info_hash_v1) == wanted)
      return item.path().string();
  }
  return {};
}

}  // namespace

std::optional<std::string> read_kept_torrent(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is checked before anything is loaded, so a huge file under a matching name costs no
  // memory. A file of exactly kMaxKeptTorrentBytes is still read.
  if (ec || size > kMaxKeptTorrentBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::expected<std::string, std::string> torrent_with_trackers(std::string_view metainfo,
                                                              const TrackerTiers& tiers) {
  std::string announce;
  std::string announce_list;
  for (const auto& tier : tiers) {
    // Empty tiers are skipped, so "announce" comes from the first tier that has a URL. Tiers {},
    // {"a", "b"} and {"c"} give announce "1:a" and announce_list "ll1:a1:bel1:cee".
    if (tier.empty()) continue;
    if (announce.empty()) announce = bencoded_text(tier.front());
    announce_list += bencoded_list(tier);
  }
  // With no trackers both texts stay empty, which makes rewrite_torrent take both keys out.
  if (!announce_list.empty()) announce_list = "l" + announce_list + "e";
  return rewrite_torrent(metainfo, {{"announce", announce}, {"announce-list", announce_list}});
}

std::expected<std::string, std::string> torrent_with_web_seeds(
    std::string_view metainfo, const std::vector<std::string>& web_seeds) {
  // No web seeds must pass an empty text rather than "le", so that the key disappears instead of
  // holding an empty list.
  return rewrite_torrent(
      metainfo, {{"url-list", web_seeds.empty() ? std::string{} : bencoded_list(web_seeds)}});
}

std::vector<std::string> torrent_web_seeds(std::string_view metainfo) {
  std::vector<std::string> seeds;
  auto root = decode_bencode(metainfo);
  if (!root || !root->is_dict()) return seeds;
  const Bencode* list = root->find("url-list");
  if (list == nullptr) return seeds;
  // "url-list" may be a single string or a list; empty strings and list items of another type are
  // passed over.
  if (list->is_bytes()) {
    if (!list->bytes.empty()) seeds.emplace_back(list->bytes);
  } else if (list->is_list()) {
    for (const auto& item : list->list) {
      if (item.is_bytes() && !item.bytes.empty()) seeds.emplace_back(item.bytes);
    }
  }
  return seeds;
}

bool is_kept_torrent_name(std::string_view name) {
  // The length is 40 digits plus the 8 characters of ".torrent". Testing it first keeps begin() +
  // 40 within the name. Upper-case digits pass too.
  return name.size() == 48 && name.ends_with(".torrent") &&
         std::all_of(name.begin(), name.begin() + 40,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& target,
                                                    std::string_view bytes) {
  const std::filesystem::path temp = target.string() + ".part";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + temp.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A signal may interrupt the write before any byte is taken; the same rest is then tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // A return of zero counts as a failure as well, or the loop could run on without progress.
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected("cannot write " + temp.string() + ": " + reason);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing content.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected("cannot replace " + target.string() + ": " + reason);
  }
  // The rename itself must survive a crash before anything names the file.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened is no error: the file is already in place by then.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::string TorrentStore::find(std::string_view info_hash,
                               const std::filesystem::path& download_dir) const {
  std::string found = kept_torrent_in(dir_, info_hash);
  if (found.empty()) found = kept_torrent_in(download_dir, info_hash);
  return found;
}

std::expected<std::string, std::string> TorrentStore::keep(std::string_view metainfo,
                                                           const std::string& name) const {
  if (dir_.empty()) return std::unexpected(std::string("the engine has no state directory"));
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected("cannot create " + dir_.string() + ": " + ec.message());
  ::chmod(dir_.c_str(), 0700);
  // A name that passes the check holds no path separator, so the target lies directly in the
  // store. Any other name, the empty default included, gives way to the SHA-1 of the bytes.
  const auto target =
      dir_ / (is_kept_torrent_name(name) ? name : sha1_hex_of(metainfo) + ".torrent");
  // Keeping the same bytes again writes nothing; different bytes under that name are replaced.
  if (const auto there = read_kept_torrent(target); there && *there == metainfo)
    return target.string();
  auto written = write_private_file(target, metainfo);
  if (!written) return std::unexpected(written.error());
  return target.string();
}

std::expected<TorrentStore::Adoption, std::string> TorrentStore::adopt(
    std::string_view session_text) const {
  Adoption adoption;
  // Without a store the session text comes back unchanged and no originals are listed.
  if (dir_.empty()) {
    adoption.text = std::string(session_text);
    return adoption;
  }
  std::size_t at = 0;
  while (at < session_text.size()) {
    std::size_t end = session_text.find('\n', at);
    const bool newline = end != std::string_view::npos;
    // A last line without a line break runs to the end of the text; at then passes the size and
    // ends the loop, and no break is added to the output.
    if (!newline) end = session_text.size();
    std::string line(session_text.substr(at, end - at));
    at = end + 1;
    // A download's first line names what it downloads; option lines are indented.
    const std::filesystem::path named(line);
    // Option lines start with a space and links with their scheme, so the leading slash picks out
    // file paths. Paths already in the store need no work, which makes adopting a text twice
    // harmless.
    if (!line.empty() && line.front() == '/' && is_kept_torrent_name(named.filename().string()) &&
        named.parent_path() != dir_) {
      const auto copy = dir_ / named.filename();
      std::error_code ec;
      // A copy left by an earlier run that ended before the session was replaced is used again,
      // even if the original is gone.
      if (!std::filesystem::is_regular_file(copy, ec)) {
        if (const auto bytes = read_kept_torrent(named)) {
          auto kept = keep(*bytes, named.filename().string());
          if (!kept) return std::unexpected(kept.error());
        }
      }
      // The line changes only once the copy is seen on disk. If the original could not be read and
      // no copy exists, the line keeps its old path.
      if (std::filesystem::is_regular_file(copy, ec)) {
        if (std::filesystem::exists(named, ec)) adoption.originals.push_back(named);
        line = copy.string();
      }
    }
    adoption.text += line;
    if (newline) adoption.text += '\n';
  }
  return adoption;
}

std::vector<TorrentStore::Kept> TorrentStore::list() const {
  std::vector<Kept> kept;
  if (dir_.empty()) return kept;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(dir_, ec)) {
    if (!is_kept_torrent_name(item.path().filename().string())) continue;
    std::string hash;
    if (const auto bytes = read_kept_torrent(item.path())) {
      if (const auto inspected = inspect_torrent(*bytes))
        hash = kestrune::net::ascii_lowercase(inspected->info_hash_v1);
    }
    // Files that cannot be read or inspected are listed too, with an empty hash that forget_unused
    // takes as a reason to leave them.
    kept.push_back({item.path(), std::move(hash)});
  }
  return kept;
}

std::size_t TorrentStore::forget_unused(const std::vector<Kept>& kept,
                                        const std::set<std::string>& info_hashes,
                                        std::string_view session_text) const {
  std::size_t removed = 0;
  for (const auto& k : kept) {
    // The set lookup is exact and list gives lower-case hashes, so info_hashes must be lower-case
    // too; otherwise a torrent still in use would look unused.
    if (k.info_hash.empty() || info_hashes.contains(k.info_hash)) continue;
    if (session_text.find(k.path.string()) != std::string_view::npos) continue;
    if (::unlink(k.path.c_str()) == 0) ++removed;
  }
  return removed;
}

void TorrentStore::remove_originals(const std::vector<std::filesystem::path>& originals) const {
  for (const auto& original : originals) {
    const auto bytes = read_kept_torrent(original);
    const auto copy = read_kept_torrent(dir_ / original.filename());
    // Both files must be readable and equal. If the store's copy is missing, the original stays,
    // since it may be the last one.
    if (bytes && copy && *bytes == *copy) ::unlink(original.c_str());
  }
}

}  // namespace vantoro
