/*
 * Turns a .torrent, raw or in Base64, into its name, file list, info hashes and total length. The
 * Base64 entry point bounds and decodes the text, then hands it to inspect_torrent, which parses
 * the bencode, checks the info dictionary and chooses the v1 or v2 layout. The collectors append
 * to one result and share one running total. The first bad field ends the inspection with an
 * error, so a caller never gets a partial result.
 */
#include "torrent.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <limits>

#include "base/bytes.h"
#include "base/utf8.h"
#include "bencode.h"
#include "net/url.h"

namespace vantoro {
namespace {

std::unexpected<InspectionError> invalid(std::string message) {
  return std::unexpected(InspectionError{"invalidTorrent", std::move(message)});
}

std::unexpected<InspectionError> too_large(std::string message) {
  return std::unexpected(InspectionError{"torrentTooLarge", std::move(message)});
}

std::string hex_digest(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  // `n` is the digest's real length, 20 bytes for SHA-1 and 32 for SHA-256; the rest of the array
  // is unused.
  return kestrune::hex_lower(std::span(out.data(), n));
}

// A file or directory name inside the torrent; anything that could leave the
// download directory is refused, as aria2c refuses it when adding.
bool valid_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  // A slash would turn one component into several, and a NUL would cut the path short in C calls.
  return c.find('/') == std::string_view::npos && c.find('\0') == std::string_view::npos;
}

// The UTF-8 variant of a name when the torrent carries one (aria2c prefers it).
const Bencode* prefer_utf8(const Bencode& dict, std::string_view key) {
  const std::string utf8_key = std::string(key) + ".utf-8";
  // Presence alone decides: a malformed variant is not passed over for the plain key, and the
  // caller then refuses the torrent.
  if (const Bencode* v = dict.find(utf8_key)) return v;
  return dict.find(key);
}

// Sums file lengths. A negative length or one that would overflow is refused and leaves the total
// as it was.
class Totals {
 public:
  bool add(std::int64_t length) {
    if (length < 0) return false;
    const auto n = static_cast<std::uint64_t>(length);
    // Compares with the room left, since the sum itself would wrap. Two files of 2^63-1 bytes
    // leave room for 1, so a third of 2 bytes is refused.
    if (n > std::numeric_limits<std::uint64_t>::max() - total_) return false;
    total_ += n;
    return true;
  }
  [[nodiscard]] std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

// Expects `out.files` to be empty at the start, as each number is the list's size plus one. With
// the name "a", the path ["b", "c.txt"] becomes "a/b/c.txt".
std::expected<void, InspectionError> collect_v1_files(const Bencode& files, const std::string& name,
                                                      TorrentInspection& out, Totals& totals) {
  if (!files.is_list()) return invalid("Torrent 'files' is not a list");
  for (const Bencode& file : files.list) {
    if (!file.is_dict()) return invalid("Torrent file entry is not a dictionary");
    const Bencode* length = file.find("length");
    // totals.add() changes the sum, so it comes last, once the length is known to be an integer.
    if (length == nullptr || !length->is_int() || !totals.add(length->integer)) {
      return invalid("Torrent file entry has no valid length");
    }
    const Bencode* path = prefer_utf8(file, "path");
    if (path == nullptr || !path->is_list() || path->list.empty()) {
      return invalid("Torrent file entry has no path");
    }
    std::string joined = name;
    for (const Bencode& component : path->list) {
      if (!component.is_bytes() || !valid_component(component.bytes)) {
        return invalid("Torrent file path is not safe");
      }
      joined += '/';
      joined += component.bytes;
    }
    // The name checks ran on the raw bytes; only the reported path is made valid UTF-8.
    out.files.push_back({std::to_string(out.files.size() + 1), kestrune::utf8::make_valid(joined),
                         std::to_string(length->integer)});
  }
  return {};
}

// BEP 52 file tree: directories are dictionaries of names; a file is a
// dictionary whose "" entry holds its length.
std::expected<void, InspectionError> collect_v2_tree(const Bencode& node, const std::string& prefix,
                                                     TorrentInspection& out, Totals& totals) {
  if (!node.is_dict()) return invalid("Torrent 'file tree' entry is not a dictionary");
  for (const auto& [key, child] : node.dict) {
    if (!child.is_dict()) return invalid("Torrent 'file tree' entry is not a dictionary");
    if (!valid_component(key)) return invalid("Torrent file path is not safe");
    const std::string path = prefix + "/" + std::string(key);
    const Bencode* leaf = child.find("");
    // Only a lone "" entry marks a file. If "" has siblings, the node is walked as a directory,
    // where valid_component refuses the empty name.
    if (leaf != nullptr && child.dict.size() == 1) {
      const Bencode* length = leaf->is_dict() ? leaf->find("length") : nullptr;
      if (length == nullptr || !length->is_int() || !totals.add(length->integer)) {
        return invalid("Torrent file entry has no valid length");
      }
      out.files.push_back({std::to_string(out.files.size() + 1), kestrune::utf8::make_valid(path),
                           std::to_string(length->integer)});
    } else {
      // Appends to the same list, so file numbers run on across directories in the order of the
      // walk.
      auto r = collect_v2_tree(child, path, out, totals);
      if (!r) return r;
    }
  }
  return {};
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// Skips whitespace and accepts missing padding: "TWE" and "TWE=" both give "Ma".
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return std::unexpected("data after Base64 padding");
    const int v = base64_value(c);
    if (v < 0) return std::unexpected("character outside the Base64 alphabet");
    ++symbols;
    // `bits` counts the bits not yet written out; older ones are left to shift out of the top. For
    // "TWE=", 12 bits give 'M' and leave 4, then 10 give 'a' and leave 2, which are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (symbols % 4 == 1) return std::unexpected("truncated Base64 data");
  // If there is padding, it must complete a group of four: "TWE==" makes 5 and fails. The limit of
  // two catches "TWFu====", whose 8 characters would pass the remainder test.
  if (padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0)) {
    return std::unexpected("wrong Base64 padding");
  }
  return out;
}

std::expected<TorrentInspection, InspectionError> inspect_torrent_base64(std::string_view base64) {
  // Checked before decoding so an oversized upload is never held twice.
  if (base64.size() / 4 * 3 > kMaxTorrentBytes + 3) {
    return too_large("Torrent is larger than " + std::to_string(kMaxTorrentBytes / (1024 * 1024)) +
                     " MiB");
  }
  auto bytes = decode_base64(base64);
  if (!bytes) {
    return std::unexpected(
        InspectionError{"invalidBase64", "Torrent data is not valid Base64: " + bytes.error()});
  }
  // The check on the encoded size is rough: it counts whitespace and allows 3 bytes of slack. The
  // exact limit is applied to the decoded bytes here.
  return inspect_torrent(*bytes);
}

std::expected<TorrentInspection, InspectionError> inspect_torrent(std::string_view metainfo) {
  if (metainfo.size() > kMaxTorrentBytes) {
    return too_large("Torrent is larger than " + std::to_string(kMaxTorrentBytes / (1024 * 1024)) +
                     " MiB");
  }
  auto root = decode_bencode(metainfo);
  if (!root) {
    // The decoder's own limit is reported under the same error kind as the size check above.
    if (root.error().kind == BencodeError::Kind::TooLarge) {
      return too_large("Torrent is too large: " + root.error().message);
    }
    return invalid("Torrent is not valid bencode: " + root.error().message);
  }
  if (!root->is_dict()) return invalid("Torrent is not a dictionary");
  const Bencode* info = root->find("info");
  if (info == nullptr || !info->is_dict()) return invalid("Torrent has no info dictionary");

  const Bencode* name = prefer_utf8(*info, "name");
  if (name == nullptr || !name->is_bytes() || !valid_component(name->bytes)) {
    return invalid("Torrent has no valid name");
  }
  const Bencode* piece_length = info->find("piece length");
  if (piece_length == nullptr || !piece_length->is_int() || piece_length->integer <= 0) {
    return invalid("Torrent has no valid piece length");
  }
  const Bencode* meta_version = info->find("meta version");
  // Without meta version 2 a "file tree" is ignored, and a torrent that has no "pieces" either is
  // refused.
  const bool v2 = meta_version != nullptr && meta_version->is_int() && meta_version->integer == 2;
  const Bencode* pieces = info->find("pieces");
  const bool v1 = pieces != nullptr;
  // A SHA-1 hash takes 20 bytes. The number of hashes is not compared with the total length.
  if (v1 && (!pieces->is_bytes() || pieces->bytes.size() % 20 != 0)) {
    return invalid("Torrent pieces are not a list of SHA-1 hashes");
  }
  if (!v1 && !v2) return invalid("Torrent has no pieces");

  TorrentInspection out;
  out.name = kestrune::utf8::make_valid(name->bytes);
  // The raw name, used to build paths and to look up the tree's top entry; `out.name` may differ
  // from it after the UTF-8 repair.
  const std::string name_text(name->bytes);
  Totals totals;
  const Bencode* files = info->find("files");
  const Bencode* length = info->find("length");
  const Bencode* tree = info->find("file tree");
  // A hybrid torrent is laid out by its v1 part, as aria2c downloads it.
  if (v1 && files != nullptr) {
    out.mode = "multi";
    auto r = collect_v1_files(*files, name_text, out, totals);
    if (!r) return std::unexpected(r.error());
  } else if (v1 && length != nullptr) {
    if (!length->is_int() || !totals.add(length->integer))
      return invalid("Torrent has no valid length");
    out.mode = "single";
    out.files.push_back({"1", out.name, std::to_string(length->integer)});
  } else if (v2 && tree != nullptr) {
    TorrentInspection walked;
    // A single-file v2 torrent is a tree with one file named like the torrent.
    const Bencode* top =
        tree->is_dict() && tree->dict.size() == 1 ? tree->find(name_text) : nullptr;
    // With the name "a.iso", the tree {"a.iso": {"": {length}}} is a single file, while the same
    // tree under another name is a directory holding one file.
    const bool single =
        top != nullptr && top->is_dict() && top->dict.size() == 1 && top->find("") != nullptr;
    auto r = collect_v2_tree(*tree, name_text, walked, totals);
    if (!r) return std::unexpected(r.error());
    out.files = std::move(walked.files);
    out.mode = single ? "single" : "multi";
    // The walk has put the name in front, giving "a.iso/a.iso"; a single file's path is just its
    // name. `single` implies exactly one file, so front() exists.
    if (single) out.files.front().path = out.name;
  } else {
    return invalid("Torrent lists no files");
  }
  // Reached by an empty v1 list, or by a tree that holds only empty directories.
  if (out.files.empty()) return invalid("Torrent lists no files");

  // Info hashes are defined over the info dictionary's encoded bytes, so both are taken from the
  // same `raw`; a hybrid torrent gets both.
  out.info_hash_v1 = v1 ? hex_digest(EVP_sha1(), info->raw) : "";
  out.info_hash_v2 = v2 ? hex_digest(EVP_sha256(), info->raw) : "";
  // Decimal text keeps all 64 bits, where a JSON number read as a double loses precision above
  // 2^53.
  out.total_length = std::to_string(totals.total());
  return out;
}

std::string torrent_inspection_json(const TorrentInspection& t) {
  std::string out;
  kestrune::aria2::write_torrent_inspection_json(out, t);
  return out;
}

}  // namespace vantoro
