/*
 * Builds a MaxMind DB file in memory and writes it in one go: a binary search tree over address
 * bits, the encoded records, then the metadata behind its marker. `write_mmdb` finishes the whole
 * tree before writing any of it, because pointers to data depend on the final node count. `encode`
 * turns JSON into typed fields, using `control` for each header. Errors are thrown as
 * runtime_error, and a bad network or value throws before the file is opened.
 */
#include "support/mmdb_writer.h"

#include <fstream>
#include <stdexcept>

#include "net/ip.h"

namespace kestrune::testing {

namespace {

// Most significant byte first: 0x0102 in 3 bytes gives 00 01 02. Zero bytes write nothing.
void put_be(std::string& out, std::uint64_t value, unsigned bytes) {
  for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Zero needs no bytes, so a zero integer is a header with size 0 and no payload.
unsigned min_bytes(std::uint64_t v) {
  unsigned n = 0;
  while (v != 0) {
    ++n;
    v >>= 8;
  }
  return n;
}

// Sizes up to 28 fit in the low five bits of the first byte; 29, 30 and 31 there announce one, two
// or three more bytes. Size 300 is stored as 30, then 300 - 285 = 15 as 00 0F.
void control(std::string& out, unsigned type, std::size_t size) {
  unsigned char first = 0;
  std::string ext;
  if (size < 29) {
    first = static_cast<unsigned char>(size);
  } else if (size < 285) {
    first = 29;
    put_be(ext, size - 29, 1);
  } else if (size < 65821) {
    first = 30;
    put_be(ext, size - 285, 2);
  } else {
    first = 31;
    put_be(ext, size - 65821, 3);
  }
  if (type <= 7) {
    out.push_back(static_cast<char>((type << 5) | first));
  } else {
    // Types above 7 leave the top three bits zero and put type - 7 in the next byte, ahead of the
    // size bytes: an array (11) writes 4.
    out.push_back(static_cast<char>(first));
    out.push_back(static_cast<char>(type - 7));
  }
  out += ext;
}

void encode(std::string& out, const nlohmann::json& v) {
  if (v.is_object()) {
    control(out, 7, v.size());
    for (const auto& [k, item] : v.items()) {
      encode(out, nlohmann::json(k));
      encode(out, item);
    }
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    control(out, 2, s.size());
    out += s;
  } else if (v.is_boolean()) {
    // The size field itself carries the value; no payload follows.
    control(out, 14, v.get<bool>() ? 1 : 0);
  } else if (v.is_number_unsigned() || v.is_number_integer()) {
    const auto n = v.get<std::uint64_t>();
    const unsigned type = n > 0xFFFFFFFFull ? 9 : 6;
    control(out, type, min_bytes(n));
    put_be(out, n, min_bytes(n));
  } else if (v.is_array()) {
    control(out, 11, v.size());
    for (const auto& item : v) encode(out, item);
  } else {
    throw std::runtime_error("mmdb writer: unsupported JSON value " + v.dump());
  }
}

void encode_uint(std::string& out, unsigned type, std::uint64_t n) {
  control(out, type, min_bytes(n));
  put_be(out, n, min_bytes(n));
}

// A record of the tree: a node, a data offset, or nothing.
struct Record {
  enum Kind { Empty, Node, Data } kind = Empty;
  std::size_t value = 0;
};
struct Node {
  Record r[2];
};

}  // namespace

nlohmann::json country_record(const std::string& iso_code, const nlohmann::json& country_names,
                              const nlohmann::json& continent_names) {
  return nlohmann::json{{"country", {{"iso_code", iso_code}, {"names", country_names}}},
                        {"continent", {{"names", continent_names}}}};
}

void write_mmdb(const std::filesystem::path& path, const std::vector<MmdbNetwork>& networks,
                const MmdbOptions& options) {
  std::string data;
  std::vector<Node> nodes(1);
  const unsigned depth = options.ip_version == 6 ? 128 : 32;
  for (const auto& [cidr, record] : networks) {
    auto network = net::parse_ip_network(cidr);
    if (!network) throw std::runtime_error("mmdb writer: bad network " + cidr);
    std::array<std::uint8_t, 16> bytes{};
    unsigned prefix = network->prefix;
    if (network->address.is_v4()) {
      // In an IPv6 tree an IPv4 network sits below 96 zero bits, so a /8 becomes a /104.
      std::copy_n(network->address.bytes().begin(), 4, bytes.begin() + (depth == 128 ? 12 : 0));
      if (depth == 128) prefix += 96;
    } else {
      if (depth == 32) throw std::runtime_error("mmdb writer: IPv6 network in IPv4 database");
      bytes = network->address.bytes();
    }
    // Data is attached at a network's last bit, so there must be at least one.
    if (prefix == 0) throw std::runtime_error("mmdb writer: prefix 0");
    const std::size_t offset = data.size();
    encode(data, record);
    std::size_t node = 0;
    for (unsigned bit = 0; bit < prefix; ++bit) {
      // Bits run from the highest of the first byte: 10 (0x0A) walks 0,0,0,0,1,0,1,0.
      const int b = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
      Record& rec = nodes[node].r[b];
      if (bit + 1 == prefix) {
        rec = {Record::Data, offset};
        break;
      }
      // A data record met on the way is replaced by an empty node, so where networks overlap the
      // later one in the list wins.
      if (rec.kind != Record::Node) {
        nodes.push_back({});
        // `rec` may dangle after the push; index again.
        nodes[node].r[b] = {Record::Node, nodes.size() - 1};
      }
      node = nodes[node].r[b].value;
    }
  }

  const std::size_t node_count = nodes.size();
  std::string out;
  for (const Node& n : nodes) {
    for (const Record& rec : n.r) {
      // The node count itself means "not found". Data pointers skip the 16 separator bytes: with
      // 32 nodes, offset 0 is stored as 48.
      std::uint64_t value = node_count;
      if (rec.kind == Record::Node) value = rec.value;
      if (rec.kind == Record::Data) value = node_count + 16 + rec.value;
      put_be(out, value, 3);
    }
  }
  out.append(16, '\0');
  out += data;
  out += "\xAB\xCD\xEFMaxMind.com";
  std::string meta;
  // The 9 must equal the number of key and value pairs written below.
  control(meta, 7, 9);
  encode(meta, "node_count");
  // The integer type is given explicitly, as `encode` would choose it by value.
  encode_uint(meta, 6, node_count);
  encode(meta, "record_size");
  // 24 bits match the 3 bytes written per record above.
  encode_uint(meta, 5, 24);
  encode(meta, "ip_version");
  encode_uint(meta, 5, options.ip_version);
  encode(meta, "database_type");
  encode(meta, options.database_type);
  encode(meta, "languages");
  encode(meta, nlohmann::json::array({"en"}));
  encode(meta, "binary_format_major_version");
  encode_uint(meta, 5, 2);
  encode(meta, "binary_format_minor_version");
  encode_uint(meta, 5, 0);
  encode(meta, "build_epoch");
  encode_uint(meta, 9, options.build_epoch);
  encode(meta, "description");
  encode(meta, nlohmann::json{{"en", "Kestrune test database"}});
  out += meta;

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file) throw std::runtime_error("mmdb writer: cannot write " + path.string());
}

}  // namespace kestrune::testing
