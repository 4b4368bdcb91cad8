/*
 * Keeps HTTP logins by origin in the history database, with each password sealed under a key
 * stored in a separate file in the database's directory. Saving reduces the URL to its origin,
 * loads or creates the key, seals the password and upserts the row; looking up goes the other way
 * and loads the key only for a sealed row. The overloads taking a DatabaseState do this under the
 * database lock by calling the ones that take a Connection. Listing leaves passwords out, so it
 * works even when the key file is missing.
 */
#include "database/credentials.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "database/history_db.h"
#include "net/text.h"
#include "net/url.h"

namespace kestrune::database {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// sodium_init returns 0 the first time, 1 if the library was already set up and -1 on failure,
// hence the test for >= 0. The static makes it run once, even with several threads, and a failure
// is remembered for the life of the process.
Result<void> ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return fail(AppError::io("libsodium could not be initialised"));
  return {};
}

std::string locked_text(const fs::path& file, std::string_view why) {
  return fmt::format("Saved HTTP passwords are locked: {} ({})", why, file.string());
}

// Missing is kept apart from Failed so that the caller can word it differently. The error text is
// filled in for Failed alone.
enum class KeyRead { Ok, Missing, Failed };

// Reads exactly kSize bytes from the key file; never follows a symbolic link.
KeyRead read_key_file(const fs::path& file, std::array<unsigned char, CredentialKey::kSize>& out,
                      std::string& error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return KeyRead::Missing;
    error = locked_text(file, "the key file cannot be read: " + errno_text(errno));
    return KeyRead::Failed;
  }
  // One byte larger than a key, so that an overlong file shows up: it yields kSize + 1 bytes and
  // fails the size check below, where a buffer of kSize would accept its first part as a key.
  std::array<unsigned char, CredentialKey::kSize + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    // A signal interrupted the read before any data arrived; this is retried and is not an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = locked_text(file, "the key file cannot be read: " + errno_text(errno));
      ::close(fd);
      sodium_memzero(buf.data(), buf.size());
      return KeyRead::Failed;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != CredentialKey::kSize) {
    sodium_memzero(buf.data(), buf.size());
    error = locked_text(file, "the key file is damaged");
    return KeyRead::Failed;
  }
  std::memcpy(out.data(), buf.data(), out.size());
  // sodium_memzero is used because a plain memset on a buffer that is not read again may be
  // optimised away, leaving the key on the stack.
  sodium_memzero(buf.data(), buf.size());
  return KeyRead::Ok;
}

// Writes a new random key beside history.db without ever replacing an
// existing file: a temp file (0600) is written and synced, then hard-linked to
// the final name, which fails when another writer got there first.
Result<void> create_key_file(const fs::path& directory, const fs::path& file) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", directory.string(), ec.message())));
  // The temp file sits in the target directory because a hard link cannot cross file systems.
  // mkstemp replaces the X's in place, so tmp holds the real name afterwards.
  std::string tmp = (directory / ".http-auth.key.XXXXXX").string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(AppError::io(fmt::format("{}: {}", tmp, errno_text(errno))));
  std::array<unsigned char, CredentialKey::kSize> key{};
  randombytes_buf(key.data(), key.size());
  // Restricts the file to its owner before the first key byte is written.
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop continues from where it stopped. A return
  // of 0 counts as a failure, which rules out an endless loop.
  while (ok && written < key.size()) {
    const ssize_t n = ::write(fd, key.data() + written, key.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  sodium_memzero(key.data(), key.size());
  ok = ok && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno before the message is built.
  const int write_errno = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(AppError::io(fmt::format("{}: {}", tmp, errno_text(write_errno))));
  }
  // link fails with EEXIST if the name is taken, where a rename would replace the file. If two
  // processes race, one links its key and the other gets EEXIST, drops its own temp file and still
  // reports success; the caller then reads the winner's key from disk.
  const int linked = ::link(tmp.c_str(), file.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return fail(AppError::io(fmt::format("{}: {}", file.string(), errno_text(link_errno))));
  }
  // Syncing the directory makes the new name itself survive a crash, not just the file's contents.
  // This is best effort: a failure here does not fail the creation.
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// An origin can have several usernames, and one row is picked: the most recently used, or by its
// update or creation time if it was never used. CURRENT_TIMESTAMP counts whole seconds, so the
// higher id settles ties.
constexpr std::string_view kFindSql =
    "SELECT id,origin,username,password,created_at,updated_at,last_used_at "
    "FROM http_auth_credentials WHERE origin=?1 "
    "ORDER BY COALESCE(last_used_at,updated_at,created_at) DESC,id DESC LIMIT 1";

// Saving the same origin and username again replaces the password and keeps the row's id and
// created_at. last_used_at is set too, which puts a login just saved first in the lookup above.
constexpr std::string_view kSaveSql =
    "INSERT INTO http_auth_credentials(origin,username,password,last_used_at) "
    "VALUES (?1,?2,?3,CURRENT_TIMESTAMP) "
    "ON CONFLICT(origin,username) DO UPDATE SET password=excluded.password, "
    "updated_at=CURRENT_TIMESTAMP, last_used_at=CURRENT_TIMESTAMP";

// Leaves out the password column, so the column numbers after username are one lower than in
// kFindSql.
constexpr std::string_view kListSql =
    "SELECT id,origin,username,created_at,updated_at,last_used_at "
    "FROM http_auth_credentials ORDER BY origin,username,id";

}  // namespace

// ---------------------------------------------------------------------------

nlohmann::json http_auth_credential_summary_json(const HttpAuthCredential& c) {
  auto out = http_auth_credential_to_json(c);
  out.erase("password");
  return out;
}

// Includes the clear password; use the summary form where the password must not be shown.
nlohmann::json http_auth_credential_to_json(const HttpAuthCredential& c) {
  return nlohmann::json{
      {"id", c.id},
      {"origin", c.origin},
      {"username", c.username},
      {"password", c.password},
      {"created_at", c.created_at},
      {"updated_at", c.updated_at},
      {"last_used_at", c.last_used_at ? nlohmann::json(*c.last_used_at) : nlohmann::json(nullptr)}};
}

// Reduces a URL to the key under which logins are stored, so two paths on one site share a login.
// Surrounding whitespace is ignored, and schemes other than http and https are refused.
Result<std::string> normalize_credential_origin(std::string_view url) {
  auto parsed = net::Url::parse(net::trim_unicode_whitespace(url));
  if (!parsed) return fail(AppError::database(net::url_error_text(parsed.error())));
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return fail(AppError::database(std::string(kHttpUrlRequired)));
  }
  return parsed->origin();
}

// ---------------------------------------------------------------------------
// Protection at rest

CredentialKey::CredentialKey(CredentialKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

CredentialKey::~CredentialKey() {
  sodium_memzero(bytes_.data(), bytes_.size());
}

// Reads the key but does not create one. When a sealed password is being opened, a fresh key would
// be useless, so a missing file has to surface as an error.
Result<CredentialKey> load_credential_key(const fs::path& directory) {
  if (auto ready = ensure_sodium(); !ready) return fail(ready.error());
  const fs::path file = directory / kCredentialKeyFileName;
  std::array<unsigned char, CredentialKey::kSize> bytes{};
  std::string error;
  switch (read_key_file(file, bytes, error)) {
    case KeyRead::Ok: {
      CredentialKey key(bytes);
      // The key object has its own copy by now, so the local one is wiped before returning.
      sodium_memzero(bytes.data(), bytes.size());
      return key;
    }
    case KeyRead::Missing:
      return fail(AppError::io(locked_text(file, "the key file is missing")));
    case KeyRead::Failed:
      break;
  }
  return fail(AppError::io(std::move(error)));
}

Result<CredentialKey> load_or_create_credential_key(const fs::path& directory) {
  if (auto ready = ensure_sodium(); !ready) return fail(ready.error());
  const fs::path file = directory / kCredentialKeyFileName;
  std::error_code ec;
  // symlink_status looks at the link itself, so even a dangling link counts as existing. No key is
  // created then, and the load below fails because it refuses to follow links.
  if (!fs::exists(fs::symlink_status(file, ec))) {
    if (auto created = create_key_file(directory, file); !created) return fail(created.error());
  }
  // The key is read back from the file even right after creation, since another writer's key may
  // be the one that got the name.
  return load_credential_key(directory);
}

// The prefix is what tells a sealed value from an older clear one in the same column.
bool is_sealed_password(std::string_view stored) {
  return stored.starts_with(kSealedPasswordPrefix);
}

// Returns the prefix followed by base64 of nonce, authentication tag and ciphertext, in that
// order; open_sealed_password relies on this layout.
Result<std::string> seal_password(const CredentialKey& key, std::string_view password) {
  if (auto ready = ensure_sodium(); !ready) return fail(ready.error());
  // The nonce takes 24 bytes and the tag 16, so an 8-byte password gives 24 + 16 + 8 = 48 bytes,
  // which become 64 base64 characters.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                    password.size());
  unsigned char* nonce = sealed.data();
  // A fresh random nonce for each call: reusing one with the same key would break the encryption.
  // It is not secret and is stored with the data. Sealing the same password twice gives different
  // texts.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                        nonce, key.data());
  // The length macro includes the terminating NUL, 65 for the 48-byte example, so the text is cut
  // back to its 64 characters after encoding.
  std::string text(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return std::string(kSealedPasswordPrefix) + text;
}

// Reverses seal_password. The stored text must carry the prefix, so callers check
// is_sealed_password first.
Result<std::string> open_sealed_password(const CredentialKey& key, std::string_view stored) {
  if (auto ready = ensure_sodium(); !ready) return fail(ready.error());
  const std::string_view encoded = stored.substr(kSealedPasswordPrefix.size());
  // Decoding base64 shrinks the data, so the encoded length is a sufficient upper bound; length
  // receives the real size.
  std::vector<unsigned char> sealed(encoded.size());
  std::size_t length = 0;
  const bool decoded =
      sodium_base642bin(sealed.data(), sealed.size(), encoded.data(), encoded.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
  const std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // Anything under 40 bytes cannot hold the nonce and tag. Exactly 40 is valid and means an empty
  // password.
  if (!decoded || length < overhead) {
    return fail(AppError::store("Saved HTTP password is damaged"));
  }
  std::string clear(length - overhead, '\0');
  // Checks the tag before giving out any text, so a wrong key and altered data both end here and
  // cannot be told apart.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                 sealed.data() + crypto_secretbox_NONCEBYTES,
                                 length - crypto_secretbox_NONCEBYTES, sealed.data(),
                                 key.data()) != 0) {
    return fail(AppError::store(
        "Saved HTTP password cannot be opened with the key file (was the key replaced?)"));
  }
  return clear;
}

// ---------------------------------------------------------------------------
// Rows

Result<std::optional<HttpAuthCredential>> find_http_auth_credential_by_origin(
    Connection& c, const fs::path& key_directory, std::string_view origin) {
  auto stmt = c.prepare_cached(kFindSql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, std::string(origin)); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No login for this origin is a normal outcome: a success holding an empty optional.
  if (!*row) return std::optional<HttpAuthCredential>();

  HttpAuthCredential credential;
  auto id = stmt->column_int64(0);
  if (!id) return fail(id.error());
  credential.id = *id;
  std::string stored;
  // Pairs each text column with its destination. The password column goes to a local first,
  // because it may still be sealed.
  for (auto [index, field] :
       {std::pair{1, &credential.origin}, std::pair{2, &credential.username}, std::pair{3, &stored},
        std::pair{4, &credential.created_at}, std::pair{5, &credential.updated_at}}) {
    auto text = stmt->column_text(index);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  auto last_used = stmt->column_optional_text(6);
  if (!last_used) return fail(last_used.error());
  credential.last_used_at = std::move(*last_used);

  if (is_sealed_password(stored)) {
    auto key = load_credential_key(key_directory);
    if (!key) return fail(key.error());
    auto clear = open_sealed_password(*key, stored);
    // Wiped before the result is checked, so it happens whether or not opening succeeded.
    sodium_memzero(stored.data(), stored.size());
    if (!clear) return fail(clear.error());
    credential.password = std::move(*clear);
  } else {
    // Written before passwords were sealed: the clear password itself.
    credential.password = std::move(stored);
  }
  return std::optional<HttpAuthCredential>(std::move(credential));
}

// The key and the sealing come before the SQL, so if either fails the table is left unchanged.
Result<void> save_http_auth_credential(Connection& c, const fs::path& key_directory,
                                       std::string_view origin, std::string_view username,
                                       std::string_view password) {
  auto key = load_or_create_credential_key(key_directory);
  if (!key) return fail(key.error());
  auto sealed = seal_password(*key, password);
  if (!sealed) return fail(sealed.error());
  // The order must match ?1, ?2 and ?3 in kSaveSql.
  const SqlValue values[] = {std::string(origin), std::string(username), std::move(*sealed)};
  auto saved = db_execute_params(c, kSaveSql, values);
  if (!saved) return fail(saved.error());
  return {};
}

// An id that matches no row updates nothing and still counts as success, unlike removal, which
// reports it.
Result<void> mark_http_auth_credential_used(Connection& c, std::int64_t id) {
  auto stmt = c.prepare_cached(
      "UPDATE http_auth_credentials SET last_used_at=CURRENT_TIMESTAMP WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return fail(bound.error());
  auto done = stmt->execute();
  if (!done) return fail(done.error());
  return {};
}

// The password field is left unset in the returned records. One failing row fails the whole list;
// an empty table gives an empty list.
Result<std::vector<HttpAuthCredential>> list_http_auth_credentials(Connection& c) {
  auto stmt = c.prepare_cached(kListSql);
  if (!stmt) return fail(stmt.error());
  std::vector<HttpAuthCredential> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    HttpAuthCredential credential;
    auto id = stmt->column_int64(0);
    if (!id) return fail(id.error());
    credential.id = *id;
    // Without a password column, created_at is column 3 here but 4 in the lookup, and last_used_at
    // is 5 instead of 6. Keep these numbers in step with kListSql.
    for (auto [index, field] :
         {std::pair{1, &credential.origin}, std::pair{2, &credential.username},
          std::pair{3, &credential.created_at}, std::pair{4, &credential.updated_at}}) {
      auto text = stmt->column_text(index);
      if (!text) return fail(text.error());
      *field = std::move(*text);
    }
    auto last_used = stmt->column_optional_text(5);
    if (!last_used) return fail(last_used.error());
    credential.last_used_at = std::move(*last_used);
    out.push_back(std::move(credential));
  }
  return out;
}

Result<bool> remove_http_auth_credential(Connection& c, std::int64_t id) {
  const std::array<SqlValue, 1> values{id};
  auto removed = db_execute_params(c, "DELETE FROM http_auth_credentials WHERE id=?1", values);
  if (!removed) return fail(removed.error());
  // False means that no row had this id, which is not an error.
  return *removed > 0;
}

// ---------------------------------------------------------------------------
// Operations on the managed state

awaitable<Result<std::optional<HttpAuthCredential>>> find_http_auth_credential(DatabaseState& state,
                                                                               std::string url) {
  // Done before taking the lock, so a bad URL fails without waiting for the database.
  auto origin = normalize_credential_origin(url);
  if (!origin) co_return fail(origin.error());
  auto guard = co_await database_lock(state);
  if (!guard) co_return fail(guard.error());
  const fs::path directory = guard->directory();
  // The lambda borrows locals by reference. They live in the coroutine frame, which lasts until
  // the awaited run is done, and the guard holds the lock for as long.
  co_return co_await guard->run(
      [&](Connection& c) { return find_http_auth_credential_by_origin(c, directory, *origin); });
}

awaitable<Result<void>> save_http_auth_credential(DatabaseState& state, std::string url,
                                                  std::string username, std::string password) {
  auto origin = normalize_credential_origin(url);
  if (!origin) co_return fail(origin.error());
  // An empty username is refused, while an empty password is accepted.
  if (username.empty()) co_return fail(AppError::database(std::string(kUsernameRequired)));
  auto guard = co_await database_lock(state);
  if (!guard) co_return fail(guard.error());
  const fs::path directory = guard->directory();
  auto saved = co_await guard->run([&](Connection& c) {
    return save_http_auth_credential(c, directory, *origin, username, password);
  });
  // The lambda reads the password by reference, so it can be wiped only once the run has finished.
  // This happens whether or not the save succeeded.
  sodium_memzero(password.data(), password.size());
  co_return saved;
}

// Needs no key directory, so with_database is enough here and in the two operations below.
awaitable<Result<void>> mark_http_auth_credential_used(DatabaseState& state, std::int64_t id) {
  co_return co_await with_database(
      state, [id](Connection& c) { return mark_http_auth_credential_used(c, id); });
}

awaitable<Result<std::vector<HttpAuthCredential>>> list_http_auth_credentials(
    DatabaseState& state) {
  co_return co_await with_database(state,
                                   [](Connection& c) { return list_http_auth_credentials(c); });
}

awaitable<Result<bool>> remove_http_auth_credential(DatabaseState& state, std::int64_t id) {
  co_return co_await with_database(
      state, [id](Connection& c) { return remove_http_auth_credential(c, id); });
}

}  // namespace kestrune::database
