#pragma once
// Saved HTTP Basic credentials (http_auth_credentials), scoped by the
// normalised origin of a URL, several user names per origin.
//
// Passwords are protected at rest: the stored text is the password sealed
// with libsodium's secretbox (XSalsa20-Poly1305) under a random key kept in a
// 0600 file beside history.db, never inside it. A row written before
// protection holds the clear password; it is read as it is and sealed the next
// time it is saved. A sealed row whose key file is missing or unreadable fails
// the lookup with a clear error; there is no fallback to clear text.

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "database/sqlite.h"

namespace kestrune::database {

class DatabaseState;

inline constexpr std::string_view kCredentialKeyFileName = "http-auth.key";
// Marks a sealed password: the prefix, then Base64 of nonce and box.
inline constexpr std::string_view kSealedPasswordPrefix = "kestrune-secretbox-v1:";
inline constexpr std::string_view kHttpUrlRequired = "HTTP credentials require an HTTP URL";
inline constexpr std::string_view kUsernameRequired = "A username is required";

struct HttpAuthCredential {
  std::int64_t id = 0;
  std::string origin;
  std::string username;
  std::string password;  // clear
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_used_at;

  friend bool operator==(const HttpAuthCredential&, const HttpAuthCredential&) = default;
};

// The seven snake_case keys; an absent last_used_at is null.
[[nodiscard]] nlohmann::json http_auth_credential_to_json(const HttpAuthCredential& credential);

// The ASCII origin of an http or https URL (surrounding Unicode white space
// ignored): scheme, lower-case ASCII host, and the port only when it is not
// the scheme's default. Path, query, fragment and user information are dropped.
[[nodiscard]] Result<std::string> normalize_credential_origin(std::string_view url);

// --- protection at rest ------------------------------------------------------------

// The secretbox key; wiped when it goes away.
class CredentialKey {
 public:
  static constexpr std::size_t kSize = 32;
  explicit CredentialKey(const std::array<unsigned char, kSize>& bytes) : bytes_(bytes) {}
  CredentialKey(const CredentialKey&) = delete;
  CredentialKey& operator=(const CredentialKey&) = delete;
  CredentialKey(CredentialKey&& other) noexcept;
  CredentialKey& operator=(CredentialKey&&) = delete;
  ~CredentialKey();
  [[nodiscard]] const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kSize> bytes_;
};

// Reads the key file in `directory`; a missing or unreadable file is an Io error.
[[nodiscard]] Result<CredentialKey> load_credential_key(const std::filesystem::path& directory);
// Reads the key file, creating it (0600, random key) only when it does not exist.
[[nodiscard]] Result<CredentialKey> load_or_create_credential_key(
    const std::filesystem::path& directory);
[[nodiscard]] bool is_sealed_password(std::string_view stored);
[[nodiscard]] Result<std::string> seal_password(const CredentialKey& key,
                                                std::string_view password);
[[nodiscard]] Result<std::string> open_sealed_password(const CredentialKey& key,
                                                       std::string_view stored);

// --- rows on a held connection; key_directory holds the key file -------------------

[[nodiscard]] Result<std::optional<HttpAuthCredential>> find_http_auth_credential_by_origin(
    Connection& c, const std::filesystem::path& key_directory, std::string_view origin);
[[nodiscard]] Result<void> save_http_auth_credential(Connection& c,
                                                     const std::filesystem::path& key_directory,
                                                     std::string_view origin,
                                                     std::string_view username,
                                                     std::string_view password);
[[nodiscard]] Result<void> mark_http_auth_credential_used(Connection& c, std::int64_t id);
// Every saved credential without its password, by origin then user name.
[[nodiscard]] Result<std::vector<HttpAuthCredential>> list_http_auth_credentials(Connection& c);
// Whether a row was removed.
[[nodiscard]] Result<bool> remove_http_auth_credential(Connection& c, std::int64_t id);

// --- operations on the managed state ------------------------------------------------

// The credential saved or used most recently for the URL's origin (the larger
// id on a tie), with its clear password; absent when the origin has none.
[[nodiscard]] awaitable<Result<std::optional<HttpAuthCredential>>> find_http_auth_credential(
    DatabaseState& state, std::string url);
// Normalises the URL, requires a user name, then inserts or updates the row
// of (origin, user name) with the sealed password.
[[nodiscard]] awaitable<Result<void>> save_http_auth_credential(DatabaseState& state,
                                                                std::string url,
                                                                std::string username,
                                                                std::string password);
[[nodiscard]] awaitable<Result<void>> mark_http_auth_credential_used(DatabaseState& state,
                                                                     std::int64_t id);
// The saved credentials as the settings page lists them: passwords never leave
// the database here (their field stays empty).
[[nodiscard]] awaitable<Result<std::vector<HttpAuthCredential>>> list_http_auth_credentials(
    DatabaseState& state);
[[nodiscard]] awaitable<Result<bool>> remove_http_auth_credential(DatabaseState& state,
                                                                  std::int64_t id);
// The listing form of a credential: the record's keys without "password".
[[nodiscard]] nlohmann::json http_auth_credential_summary_json(
    const HttpAuthCredential& credential);

}  // namespace kestrune::database
