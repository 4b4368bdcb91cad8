#pragma once
// A client of amuled's External Connections protocol: packets of nested,
// typed tags behind an 8-byte header (flags, body length; network byte order),
// and the salted two-step login. Plain framing only: the client never offers
// compression or UTF-8 coded numbers, so amuled answers in fixed-width fields.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantoro::ed2k {

// Operation codes and tag names used here (amuled's own numbering).
namespace ec {
inline constexpr std::uint8_t kOpNoop = 0x01;
inline constexpr std::uint8_t kOpAuthReq = 0x02;
inline constexpr std::uint8_t kOpAuthFail = 0x03;
inline constexpr std::uint8_t kOpAuthOk = 0x04;
inline constexpr std::uint8_t kOpFailed = 0x05;
inline constexpr std::uint8_t kOpMiscData = 0x07;
inline constexpr std::uint8_t kOpShutdown = 0x08;
inline constexpr std::uint8_t kOpAddLink = 0x09;
inline constexpr std::uint8_t kOpStatReq = 0x0A;
inline constexpr std::uint8_t kOpGetConnState = 0x0B;
inline constexpr std::uint8_t kOpStats = 0x0C;
inline constexpr std::uint8_t kOpGetDloadQueue = 0x0D;
inline constexpr std::uint8_t kOpPartfilePause = 0x19;
inline constexpr std::uint8_t kOpPartfileResume = 0x1A;
inline constexpr std::uint8_t kOpPartfileStop = 0x1B;
inline constexpr std::uint8_t kOpPartfileDelete = 0x1D;
inline constexpr std::uint8_t kOpDloadQueue = 0x1F;
inline constexpr std::uint8_t kOpSharedFilesReload = 0x23;
inline constexpr std::uint8_t kOpSearchStart = 0x26;
inline constexpr std::uint8_t kOpSearchStop = 0x27;
inline constexpr std::uint8_t kOpSearchResults = 0x28;
inline constexpr std::uint8_t kOpSearchProgress = 0x29;
inline constexpr std::uint8_t kOpDownloadSearchResult = 0x2A;
inline constexpr std::uint8_t kOpAuthSalt = 0x4F;
inline constexpr std::uint8_t kOpAuthPasswd = 0x50;
inline constexpr std::uint8_t kOpClearCompleted = 0x53;

inline constexpr std::uint16_t kTagString = 0x0000;
inline constexpr std::uint16_t kTagPasswdHash = 0x0001;
inline constexpr std::uint16_t kTagProtocolVersion = 0x0002;
inline constexpr std::uint16_t kTagDetailLevel = 0x0004;
inline constexpr std::uint16_t kTagConnState = 0x0005;
inline constexpr std::uint16_t kTagPasswdSalt = 0x000B;
inline constexpr std::uint16_t kTagEcid = 0x000F;
inline constexpr std::uint16_t kTagClientName = 0x0100;
inline constexpr std::uint16_t kTagClientVersion = 0x0101;
inline constexpr std::uint16_t kTagStatsUlSpeed = 0x0200;
inline constexpr std::uint16_t kTagStatsDlSpeed = 0x0201;
inline constexpr std::uint16_t kTagStatsKadFirewalledUdp = 0x020E;
inline constexpr std::uint16_t kTagStatsKadNodes = 0x021B;
inline constexpr std::uint16_t kTagPartfile = 0x0300;
inline constexpr std::uint16_t kTagPartfileName = 0x0301;
inline constexpr std::uint16_t kTagPartfileSizeFull = 0x0303;
inline constexpr std::uint16_t kTagPartfileSizeXferUp = 0x0305;
inline constexpr std::uint16_t kTagPartfileSizeDone = 0x0306;
inline constexpr std::uint16_t kTagPartfileSpeed = 0x0307;
inline constexpr std::uint16_t kTagPartfileStatus = 0x0308;
inline constexpr std::uint16_t kTagPartfileSourceCount = 0x030A;
inline constexpr std::uint16_t kTagPartfileSourceCountNotCurrent = 0x030C;
inline constexpr std::uint16_t kTagPartfileSourceCountXfer = 0x030D;
inline constexpr std::uint16_t kTagPartfileEd2kLink = 0x030E;
inline constexpr std::uint16_t kTagPartfileStopped = 0x0317;
inline constexpr std::uint16_t kTagPartfileHash = 0x031E;
inline constexpr std::uint16_t kTagKnownfileAichMasterhash = 0x0407;
inline constexpr std::uint16_t kTagKnownfileOnQueue = 0x040C;
inline constexpr std::uint16_t kTagServer = 0x0500;
inline constexpr std::uint16_t kTagSearchfile = 0x0700;
inline constexpr std::uint16_t kTagSearchType = 0x0701;
inline constexpr std::uint16_t kTagSearchName = 0x0702;
inline constexpr std::uint16_t kTagSearchStatus = 0x0708;
inline constexpr std::uint16_t kTagSearchParent = 0x0709;

inline constexpr std::uint8_t kOpStrings = 0x06;
inline constexpr std::uint16_t kTagSearchFileType = 0x0705;
inline constexpr std::uint64_t kSearchKad = 0x02;
// Search progress at or above this: the search is over.
inline constexpr std::uint64_t kSearchFinished = 0xfffe;

inline constexpr std::uint16_t kProtocolVersion = 0x0204;

// Part file states as amuled reports them.
inline constexpr std::uint64_t kPartfileError = 4;
inline constexpr std::uint64_t kPartfilePaused = 7;
inline constexpr std::uint64_t kPartfileCompleting = 8;
inline constexpr std::uint64_t kPartfileComplete = 9;
}  // namespace ec

enum class EcType : std::uint8_t {
  Custom = 1,
  U8 = 2,
  U16 = 3,
  U32 = 4,
  U64 = 5,
  String = 6,
  Double = 7,
  Ipv4 = 8,
  Hash16 = 9,
  U128 = 10,
};

struct EcTag {
  std::uint16_t name = 0;
  EcType type = EcType::Custom;
  std::string data;  // the value's bytes as they go on the wire
  std::vector<EcTag> children;

  // An unsigned number in the narrowest width that holds it.
  [[nodiscard]] static EcTag integer(std::uint16_t name, std::uint64_t value);
  // UTF-8 text; the wire form ends in a NUL.
  [[nodiscard]] static EcTag text(std::uint16_t name, std::string_view value);
  // 16 raw bytes (MD4/MD5 hashes).
  [[nodiscard]] static EcTag hash(std::uint16_t name, std::string_view raw16);
  [[nodiscard]] static EcTag empty(std::uint16_t name);

  [[nodiscard]] const EcTag* child(std::uint16_t child_name) const;
  // Numbers of any width; nothing for other types.
  [[nodiscard]] std::optional<std::uint64_t> as_integer() const;
  [[nodiscard]] std::optional<std::string> as_text() const;
  // Hash16 as lower-case hex.
  [[nodiscard]] std::optional<std::string> as_hex() const;
};

struct EcPacket {
  std::uint8_t opcode = 0;
  std::vector<EcTag> tags;

  [[nodiscard]] const EcTag* tag(std::uint16_t name) const;
  // The first string tag's text: amuled's reason on failures.
  [[nodiscard]] std::string reason() const;
};

inline constexpr std::size_t kEcHeaderSize = 8;
// amuled refuses bodies above 16 MiB; so does the reader.
inline constexpr std::uint32_t kEcMaxBody = 16 * 1024 * 1024;
inline constexpr std::size_t kEcMaxDepth = 32;
inline constexpr std::uint32_t kEcPlainFlags = 0x20;

// Header and body.
[[nodiscard]] std::string encode_ec_packet(const EcPacket& packet);
struct EcHeader {
  std::uint32_t flags = 0;
  std::uint32_t body_length = 0;
};
[[nodiscard]] std::expected<EcHeader, std::string> decode_ec_header(std::string_view eight);
[[nodiscard]] std::expected<EcPacket, std::string> decode_ec_body(std::string_view body);

// MD5 of `text`, lower-case hex.
[[nodiscard]] std::string md5_hex(std::string_view text);
// What amuled keeps as ECPassword: the MD5 of the password, hex.
[[nodiscard]] std::string ec_password_hash(std::string_view password);
// The login answer to amuled's salt: MD5(password hash + MD5(salt as upper-case hex)), raw.
[[nodiscard]] std::string ec_salted_login(std::string_view password, std::uint64_t salt);

inline constexpr std::chrono::milliseconds kEcTimeout{10000};

// One logged-in connection on loopback; requests are answered in order.
class EcClient {
 public:
  [[nodiscard]] static std::expected<EcClient, std::string> connect(
      std::uint16_t port, std::string_view password,
      std::chrono::milliseconds timeout = kEcTimeout);
  EcClient(EcClient&& other) noexcept;
  EcClient& operator=(EcClient&& other) noexcept;
  EcClient(const EcClient&) = delete;
  EcClient& operator=(const EcClient&) = delete;
  ~EcClient();

  // Sends one request and reads its answer. A failure leaves the connection closed.
  [[nodiscard]] std::expected<EcPacket, std::string> request(const EcPacket& packet);
  [[nodiscard]] bool open() const { return fd_ >= 0; }

 private:
  EcClient(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  std::expected<void, std::string> send_all(std::string_view bytes);
  std::expected<std::string, std::string> read_exact(std::size_t count);
  void close();

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
};

}  // namespace vantoro::ed2k
