/*
 * Reads minisign keys and signatures as plain text or wrapped in Base64, and checks them with
 * libsodium. Both entry points first pass their text through unwrap, then split it into lines and
 * decode the Base64 ones, checking sizes before any byte is used. verify_minisign makes two checks
 * in turn, the data and then the trusted comment, and returns the comment only when both pass.
 */
#include "services/updater/minisign.h"

#include <sodium.h>

#include <optional>
#include <vector>

namespace kestrune::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  // Nothing is no key and no signature (and libsodium takes no empty buffers).
  if (text.empty()) return std::nullopt;
  // Decoded Base64 is never longer than its text, so this size is enough; len then gives the real
  // one.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  // No characters are ignored and no end pointer is passed, so the decoder must consume the whole
  // text: one stray character makes it fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Blank lines are kept, because callers address lines by position, but a final newline adds none:
// "a\r\nb\n" gives "a" and "b". The views point into the given text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The file's text when `text` is the Base64 form of a whole file.
std::string unwrap(std::string_view text) {
  if (text.find(kUntrusted) != std::string_view::npos) return std::string(text);
  if (auto decoded = base64(text)) {
    const std::string_view s(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    if (s.starts_with(kUntrusted)) return std::string(s);
  }
  // A bare key line ends here: it decodes, but not to text that begins with the comment, so it is
  // passed on as it came.
  return std::string(text);
}

bool init_sodium() {
  return sodium_init() >= 0;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const std::string file = unwrap(text);
  std::string_view line = file;
  if (file.starts_with("untrusted comment:")) {
    auto lines = lines_of(file);
    if (lines.size() < 2) return fail(AppError::updater("Invalid minisign public key"));
    line = lines[1];
  }
  auto bytes = base64(line);
  // 42 bytes are 2 of algorithm tag, 8 of key id and 32 of key, which fixes the offsets 2 and 10
  // below.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail(AppError::updater("Invalid minisign public key"));
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                    std::span<const std::uint8_t> data) {
  // libsodium must be initialised before use. Repeated calls are harmless: sodium_init gives 1
  // when that was already done and a negative number on failure.
  if (!init_sodium()) return fail(AppError::updater("Cryptography library unavailable"));
  const std::string file = unwrap(signature);
  const auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return fail(AppError::updater("Invalid minisign signature"));
  }
  auto sig = base64(lines[1]);
  auto global = base64(lines[3]);
  // 74 bytes are the 2-byte tag, the 8-byte key id and the 64-byte signature; the global signature
  // is the bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return fail(AppError::updater("Invalid minisign signature"));
  }
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy)
    return fail(AppError::updater("Unsupported minisign signature algorithm"));
  // Compared first so that a wrong key gets its own message instead of a general verification
  // failure.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return fail(AppError::updater("The signature was made with a different key"));
  }
  const std::uint8_t* sig_bytes = sig->data() + 10;
  int rc = 0;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return fail(AppError::updater("Signature verification failed"));
  // 17 is the length of "trusted comment: ", whose presence was checked above.
  const std::string_view trusted = lines[2].substr(17);
  // The global signature covers the 64 signature bytes followed by the comment without its prefix.
  // That ties the comment to this one signature, so a comment taken from another fails.
  std::vector<std::uint8_t> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail(AppError::updater("Trusted comment verification failed"));
  }
  return std::string(trusted);
}

}  // namespace kestrune::updater
