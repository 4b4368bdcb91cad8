/*
 * Encodes and decodes External Connections packets and exchanges them with amuled over a loopback
 * TCP connection. A packet is an eight-byte header (flags, body length) followed by an opcode, a
 * tag count and a tree of tags; write_tag and Reader mirror each other, so a change to one needs
 * the same change in the other. EcClient::connect opens the socket and logs in with a salted
 * digest, and after that each request sends one packet and waits for its one reply. Failures come
 * back as text in std::expected, and a failed exchange closes the connection, so the caller then
 * has to connect again.
 */
#include "ec.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/bytes.h"

namespace vantoro::ed2k {
namespace {

// --- wire helpers -----------------------------------------------------------------

void put_be(std::string& out, std::uint64_t value, int bytes) {
  // Most significant byte first: 0x1234 in 2 bytes becomes 12 34. Bits that do not fit into
  // `bytes` are dropped silently.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Does no bounds check; the caller must know that `at + bytes` lies within `in`.
std::uint64_t get_be(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// A tag header: name with the children bit, type, length.
constexpr std::size_t kTagHeader = 2 + 1 + 4;

// The length field of a tag: its data and its children whole, without its own
// header and child count.
std::uint64_t tag_length(const EcTag& tag) {
  // A child adds its own length, 7 bytes of header, and 2 more for a child count if it has
  // children. A parent without data whose only child holds 1 byte thus has length 1 + 7 = 8.
  std::uint64_t length = tag.data.size();
  for (const auto& c : tag.children)
    length += tag_length(c) + kTagHeader + (c.children.empty() ? 0 : 2);
  return length;
}

void write_tag(std::string& out, const EcTag& tag) {
  // The name moves up one bit to make room for the children flag: name 3 is written as 6 without
  // children and as 7 with them.
  put_be(out, (static_cast<std::uint32_t>(tag.name) << 1) | (tag.children.empty() ? 0U : 1U), 2);
  put_be(out, static_cast<std::uint8_t>(tag.type), 1);
  put_be(out, tag_length(tag), 4);
  if (!tag.children.empty()) {
    put_be(out, tag.children.size(), 2);
    for (const auto& c : tag.children) write_tag(out, c);
  }
  // The tag's own data follows its children, so a reader has to parse the children before it knows
  // where the data starts.
  out += tag.data;
}

// A cursor over one packet body. It holds only a view, so the bytes must outlive it. at_ never
// passes in_.size(), which keeps the subtractions in the bounds checks from wrapping around.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool number(std::uint64_t& v, int bytes) {
    if (in_.size() - at_ < static_cast<std::size_t>(bytes)) return false;
    v = get_be(in_, at_, bytes);
    at_ += static_cast<std::size_t>(bytes);
    return true;
  }

  // Reads a two-byte count and that many tags, for the packet's top level as well as for nested
  // tags. On an error `out` may already hold the tags read before it.
  std::expected<void, std::string> children(std::vector<EcTag>& out, std::size_t depth) {
    std::uint64_t count = 0;
    if (!number(count, 2)) return std::unexpected(std::string("truncated tag count"));
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      EcTag tag;
      if (auto r = read_tag(tag, depth); !r) return r;
      out.push_back(std::move(tag));
    }
    return {};
  }

  [[nodiscard]] bool done() const { return at_ == in_.size(); }

 private:
  std::expected<void, std::string> read_tag(EcTag& tag, std::size_t depth) {
    // read_tag and children call each other, so nesting in the input becomes stack depth here; the
    // limit bounds it. Top-level tags have depth 0.
    if (depth > kEcMaxDepth) return std::unexpected(std::string("tags nested too deeply"));
    std::uint64_t raw_name = 0;
    std::uint64_t type = 0;
    std::uint64_t length = 0;
    if (!number(raw_name, 2) || !number(type, 1) || !number(length, 4))
      return std::unexpected(std::string("truncated tag header"));
    tag.name = static_cast<std::uint16_t>(raw_name >> 1);
    // An unknown type is kept rather than refused; the as_ accessors then return nothing for it.
    tag.type = static_cast<EcType>(type);
    if ((raw_name & 1U) != 0) {
      if (auto r = children(tag.children, depth + 1); !r) return r;
    }
    // The length field covers children and data together, so the children's encoded size is
    // subtracted. With length 11 and one childless child of 1 byte, own is 8 and 3 bytes of data
    // remain.
    std::uint64_t own = tag_length(tag);  // the children only, so far
    if (length < own) return std::unexpected(std::string("tag length shorter than its children"));
    const std::uint64_t data = length - own;
    // Must come before substr, which would quietly shorten the data while at_ still moved past the
    // end.
    if (data > in_.size() - at_) return std::unexpected(std::string("truncated tag data"));
    tag.data.assign(in_.substr(at_, data));
    at_ += data;
    return {};
  }

  std::string_view in_;
  std::size_t at_ = 0;
};

// Returns the 16 raw digest bytes, not hex text.
std::string md5_raw(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Reads errno, so call it straight after the failed call, before anything else can overwrite it.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// --- tags ----------------------------------------------------------------------------

EcTag EcTag::integer(std::uint16_t name, std::uint64_t value) {
  EcTag t;
  t.name = name;
  // The narrowest type that holds the value is chosen: 255 goes out as U8 in one byte, 256 as U16
  // in two.
  int bytes = 8;
  t.type = EcType::U64;
  if (value <= 0xff) {
    bytes = 1;
    t.type = EcType::U8;
  } else if (value <= 0xffff) {
    bytes = 2;
    t.type = EcType::U16;
  } else if (value <= 0xffffffffULL) {
    bytes = 4;
    t.type = EcType::U32;
  }
  put_be(t.data, value, bytes);
  return t;
}

EcTag EcTag::text(std::uint16_t name, std::string_view value) {
  EcTag t;
  t.name = name;
  t.type = EcType::String;
  t.data.assign(value);
  // The terminating NUL belongs to the data and counts in the length: "abc" takes 4 bytes, an
  // empty text 1.
  t.data.push_back('\0');
  return t;
}

EcTag EcTag::hash(std::uint16_t name, std::string_view raw16) {
  EcTag t;
  t.name = name;
  t.type = EcType::Hash16;
  // Takes raw bytes, not hex. Longer input is cut and shorter input padded with zeros, so the tag
  // has exactly the 16 bytes as_hex insists on.
  t.data.assign(raw16.substr(0, 16));
  t.data.resize(16, '\0');
  return t;
}

EcTag EcTag::empty(std::uint16_t name) {
  EcTag t;
  t.name = name;
  t.type = EcType::Custom;
  return t;
}

// Looks at direct children only and returns the first match. The pointer is valid only as long as
// `children` is not changed.
const EcTag* EcTag::child(std::uint16_t child_name) const {
  for (const auto& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

std::optional<std::uint64_t> EcTag::as_integer() const {
  int bytes = 0;
  switch (type) {
    case EcType::U8:
      bytes = 1;
      break;
    case EcType::U16:
      bytes = 2;
      break;
    case EcType::U32:
      bytes = 4;
      break;
    case EcType::U64:
      bytes = 8;
      break;
    default:
      return std::nullopt;
  }
  // The type comes from the wire independently of the length, so a mismatch yields nothing instead
  // of a read past the data.
  if (data.size() != static_cast<std::size_t>(bytes)) return std::nullopt;
  return get_be(data, 0, bytes);
}

std::optional<std::string> EcTag::as_text() const {
  if (type != EcType::String) return std::nullopt;
  // Strips the terminator that text() adds; a string that arrived without one is accepted too.
  std::string s = data;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::optional<std::string> EcTag::as_hex() const {
  if (type != EcType::Hash16 || data.size() != 16) return std::nullopt;
  return kestrune::hex_lower(data);
}

const EcTag* EcPacket::tag(std::uint16_t name) const {
  for (const auto& t : tags) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The first top-level text tag is taken as the explanation, whatever its name; without one the
// result is empty.
std::string EcPacket::reason() const {
  for (const auto& t : tags) {
    if (auto s = t.as_text()) return *s;
  }
  return {};
}

// --- packets ------------------------------------------------------------------------

std::string encode_ec_packet(const EcPacket& packet) {
  // The body is built first because the header states its length. A packet without tags is 8 + 3 =
  // 11 bytes.
  std::string body;
  put_be(body, packet.opcode, 1);
  put_be(body, packet.tags.size(), 2);
  for (const auto& t : packet.tags) write_tag(body, t);
  std::string out;
  put_be(out, kEcPlainFlags, 4);
  put_be(out, body.size(), 4);
  return out + body;
}

std::expected<EcHeader, std::string> decode_ec_header(std::string_view eight) {
  if (eight.size() != kEcHeaderSize) return std::unexpected(std::string("short header"));
  EcHeader h{static_cast<std::uint32_t>(get_be(eight, 0, 4)),
             static_cast<std::uint32_t>(get_be(eight, 4, 4))};
  // Bit 0x20 marks the current protocol; compression and UTF-8 numbers were never offered.
  if ((h.flags & 0x60) != 0x20 || (h.flags & ~std::uint32_t{0x20}) != 0)
    return std::unexpected("unexpected packet flags " + std::to_string(h.flags));
  // Checked before the body is read, since read_exact allocates the announced length up front.
  if (h.body_length > kEcMaxBody)
    return std::unexpected("packet of " + std::to_string(h.body_length) + " bytes is too large");
  return h;
}

std::expected<EcPacket, std::string> decode_ec_body(std::string_view body) {
  Reader r(body);
  EcPacket p;
  std::uint64_t op = 0;
  if (!r.number(op, 1)) return std::unexpected(std::string("empty packet"));
  p.opcode = static_cast<std::uint8_t>(op);
  if (r.done()) return p;  // no tags at all
  if (auto c = r.children(p.tags, 0); !c) return std::unexpected(c.error());
  // Leftover bytes mean the counts and lengths did not describe the body, so the whole packet is
  // refused.
  if (!r.done()) return std::unexpected(std::string("bytes after the last tag"));
  return p;
}

std::string md5_hex(std::string_view text) {
  return kestrune::hex_lower(md5_raw(text));
}

std::string ec_password_hash(std::string_view password) {
  return md5_hex(password);
}

std::string ec_salted_login(std::string_view password, std::uint64_t salt) {
  char salt_text[32];
  // The salt is hashed as upper-case hex text without leading zeros, so 10 becomes "A" and 255
  // "FF". Other case or padding would give a different digest.
  std::snprintf(salt_text, sizeof salt_text, "%llX", static_cast<unsigned long long>(salt));
  // Hashes the two lower-case hex digests joined together, 64 characters, and returns raw bytes as
  // EcTag::hash expects.
  return md5_raw(ec_password_hash(password) + md5_hex(salt_text));
}

// --- the connection -----------------------------------------------------------------

std::expected<EcClient, std::string> EcClient::connect(std::uint16_t port,
                                                       std::string_view password,
                                                       std::chrono::milliseconds timeout) {
  // Non-blocking, so that waiting happens in poll, where the timeout applies; close-on-exec keeps
  // the socket out of programs started later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  // The client owns fd from here on, so every early return below closes it.
  EcClient client(fd, timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno_text("connect"));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
      return std::unexpected(std::string("connect: timed out"));
    // A socket also turns writable when the connection attempt fails; SO_ERROR tells the two
    // apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(std::string("connect: ") + std::strerror(err));
  }

  EcPacket hello{ec::kOpAuthReq, {}};
  hello.tags.push_back(EcTag::text(ec::kTagClientName, "vantoro"));
  hello.tags.push_back(EcTag::text(ec::kTagClientVersion, "1"));
  hello.tags.push_back(EcTag::integer(ec::kTagProtocolVersion, ec::kProtocolVersion));
  // First step of the login: amuled must answer with a salt before the password digest can be
  // computed.
  auto salt = client.request(hello);
  if (!salt) return std::unexpected(salt.error());
  const EcTag* salt_tag = salt->tag(ec::kTagPasswdSalt);
  if (salt->opcode != ec::kOpAuthSalt || salt_tag == nullptr || !salt_tag->as_integer()) {
    const std::string why = salt->reason();
    return std::unexpected("login refused" + (why.empty() ? std::string{} : ": " + why));
  }
  EcPacket answer{ec::kOpAuthPasswd, {}};
  // Only the salted digest is sent, never the password itself.
  answer.tags.push_back(
      EcTag::hash(ec::kTagPasswdHash, ec_salted_login(password, *salt_tag->as_integer())));
  auto ok = client.request(answer);
  if (!ok) return std::unexpected(ok.error());
  if (ok->opcode != ec::kOpAuthOk) {
    const std::string why = ok->reason();
    return std::unexpected("login refused" + (why.empty() ? std::string{} : ": " + why));
  }
  return client;
}

EcClient::EcClient(EcClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_) {}

EcClient& EcClient::operator=(EcClient&& other) noexcept {
  if (this != &other) {
    // Closes the socket held so far before taking over the other; the moved-from client is left
    // with -1 and closes nothing.
    close();
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
  }
  return *this;
}

EcClient::~EcClient() {
  close();
}

void EcClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close do nothing and lets request see that the connection is gone.
  fd_ = -1;
}

std::expected<void, std::string> EcClient::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. send may take only part of the bytes, hence the loop.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      // Each wait gets the full timeout, unlike read_exact, which has one deadline for the whole
      // read.
      if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0)
        return std::unexpected(std::string("send: timed out"));
      continue;
    }
    return std::unexpected(errno_text("send"));
  }
  return {};
}

std::expected<std::string, std::string> EcClient::read_exact(std::size_t count) {
  std::string out;
  out.resize(count);
  std::size_t got = 0;
  // Set once, so bytes trickling in do not extend the waiting time. It is checked only when no
  // bytes are ready.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (got < count) {
    const auto n = ::recv(fd_, out.data() + got, count - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::unexpected(std::string("amuled closed the connection"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno_text("recv"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("recv: timed out"));
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted wait is no error here: the loop tries recv again and then checks
    // the deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return std::unexpected(errno_text("poll"));
  }
  return out;
}

std::expected<EcPacket, std::string> EcClient::request(const EcPacket& packet) {
  if (fd_ < 0) return std::unexpected(std::string("not connected"));
  // Any failure closes the connection, because a late or half-read reply would otherwise be taken
  // for the answer to the next request.
  auto fail = [this](std::string why) -> std::expected<EcPacket, std::string> {
    close();
    return std::unexpected(std::move(why));
  };
  if (auto s = send_all(encode_ec_packet(packet)); !s) return fail(s.error());
  auto head = read_exact(kEcHeaderSize);
  if (!head) return fail(head.error());
  auto header = decode_ec_header(*head);
  if (!header) return fail(header.error());
  // Header and body are read with a deadline each, so one request can take longer than a single
  // timeout.
  auto body = read_exact(header->body_length);
  if (!body) return fail(body.error());
  auto decoded = decode_ec_body(*body);
  if (!decoded) return fail(decoded.error());
  return decoded;
}

}  // namespace vantoro::ed2k
