#pragma once
// Small torrents for the window's tests, made in memory: names and sizes are
// what the page reads; the pieces are never checked.

#include <string>
#include <vector>

namespace kestrune::testing {

struct TorrentFile {
  std::vector<std::string> path;
  long long length;
};

// A bencoded torrent whose pieces are never checked (the tests keep it
// paused or stop at the choice): names and sizes are what the page reads.
inline std::string bencoded_torrent(const std::string& name,
                                    const std::vector<TorrentFile>& files) {
  const auto str = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  constexpr long long kPiece = 16 * 1024;
  long long total = 0;
  std::string list = "l";
  for (const auto& f : files) {
    total += f.length;
    list += "d6:lengthi" + std::to_string(f.length) + "e4:pathl";
    for (const auto& part : f.path) list += str(part);
    list += "ee";
  }
  list += "e";
  const auto pieces = static_cast<std::size_t>((total + kPiece - 1) / kPiece) * 20;
  const std::string info = "d5:files" + list + "4:name" + str(name) + "12:piece lengthi" +
                           std::to_string(kPiece) + "e6:pieces" + std::to_string(pieces) + ":" +
                           std::string(pieces, '\x01') + "e";
  return "d4:info" + info + "e";
}

inline std::string base64_of(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

}  // namespace kestrune::testing
