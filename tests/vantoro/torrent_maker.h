/*
 * Turns names and contents into metainfo in memory. make_torrent joins the contents, hashes them
 * piece by piece, fills a BDict and hands it to bencode; the info hash is taken over the encoding
 * of the same dictionary that goes into the root. Tests can also build BNode trees by hand and
 * encode them, which gives them v2, hybrid and broken torrents that make_torrent does not produce.
 * Nothing here keeps state, so equal arguments give equal bytes.
 */
#pragma once
// Builds .torrent files for tests: an independent bencode writer (so the
// adapter's decoder is checked against something it did not produce) and the
// SHA-1 piece and info hashes from OpenSSL.

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestrune::testing {

struct BNode;
using BList = std::vector<BNode>;
using BDict = std::map<std::string, BNode>;  // bencode wants keys sorted

// Lists and dictionaries sit behind shared_ptr because their element type is BNode itself, still
// incomplete here. Copying a node therefore shares its nested container instead of cloning it.
struct BNode {
  std::variant<std::int64_t, std::string, std::shared_ptr<BList>, std::shared_ptr<BDict>> v;
  BNode(std::int64_t i) : v(i) {}              // NOLINT: implicit for brevity in tests
  // Gives a literal 0 an exact match; it would otherwise convert equally well to int64_t and to
  // const char* and be ambiguous.
  BNode(int i) : v(std::int64_t{i}) {}         // NOLINT
  BNode(std::string s) : v(std::move(s)) {}    // NOLINT
  BNode(const char* s) : v(std::string(s)) {}  // NOLINT
  BNode(BList l) : v(std::make_shared<BList>(std::move(l))) {}  // NOLINT
  BNode(BDict d) : v(std::make_shared<BDict>(std::move(d))) {}  // NOLINT
};

inline std::string bencode(const BNode& n) {
  if (const auto* i = std::get_if<std::int64_t>(&n.v)) return "i" + std::to_string(*i) + "e";
  if (const auto* s = std::get_if<std::string>(&n.v)) return std::to_string(s->size()) + ":" + *s;
  if (const auto* l = std::get_if<std::shared_ptr<BList>>(&n.v)) {
    std::string out = "l";
    for (const auto& item : **l) out += bencode(item);
    return out + "e";
  }
  const auto& d = *std::get<std::shared_ptr<BDict>>(n.v);
  std::string out = "d";
  // The map's byte order of keys becomes the order in the output, so {"name": "a"} gives
  // d4:name1:ae whatever order entries were added in.
  for (const auto& [k, item] : d) out += bencode(BNode(k)) + bencode(item);
  return out + "e";
}

inline std::string digest(const EVP_MD* md, const std::string& data, bool hex) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  if (!hex) return std::string(reinterpret_cast<char*>(out), n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += kHex[out[i] >> 4];
    s += kHex[out[i] & 0xf];
  }
  return s;
}

struct TorrentFileSpec {
  std::vector<std::string> path;  // components below the torrent's name
  std::string content;
};

struct MadeTorrent {
  std::string metainfo;
  std::string info_hash;  // hex SHA-1
};

// A v1 torrent; one file without path components makes a single-file torrent.
inline MadeTorrent make_torrent(const std::string& name, const std::vector<TorrentFileSpec>& files,
                                const std::string& announce = "",
                                std::int64_t piece_length = 16384) {
  std::string data;
  for (const auto& f : files) data += f.content;
  std::string pieces;
  // Pieces run across file boundaries and the last may be short: 40000 bytes at 16384 give pieces
  // of 16384, 16384 and 7232 bytes, hence 60 raw hash bytes. The piece length must be positive or
  // the loop would not advance.
  for (std::size_t i = 0; i < data.size(); i += static_cast<std::size_t>(piece_length)) {
    pieces += digest(EVP_sha1(), data.substr(i, static_cast<std::size_t>(piece_length)), false);
  }
  BDict info{{"name", name}, {"piece length", piece_length}, {"pieces", pieces}};
  if (files.size() == 1 && files[0].path.empty()) {
    info.emplace("length", static_cast<std::int64_t>(files[0].content.size()));
  } else {
    BList list;
    for (const auto& f : files) {
      BList path;
      for (const auto& c : f.path) path.emplace_back(c);
      list.emplace_back(
          BDict{{"length", static_cast<std::int64_t>(f.content.size())}, {"path", path}});
    }
    info.emplace("files", list);
  }
  const std::string info_text = bencode(BNode(info));
  BDict root{{"info", info}};
  if (!announce.empty()) root.emplace("announce", announce);
  return {bencode(BNode(root)), digest(EVP_sha1(), info_text, true)};
}

inline std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes form 24 bits, read as four 6-bit indexes: "foo" gives 25, 38, 61, 47, or "Zm9v".
  // The uint8_t casts keep bytes from 0x80 up from being sign-extended.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left over makes two characters and two pads ("f" is "Zg=="); two make three and one
  // pad ("fo" is "Zm8=").
  if (i + 1 == bytes.size()) {
    const auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Deterministic bytes, different per seed.
inline std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The shifts below never turn a nonzero state into zero, but zero stays zero, so a seed equal to
  // this constant would give nothing but zero bytes.
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

}  // namespace kestrune::testing
