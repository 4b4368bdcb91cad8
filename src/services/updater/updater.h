#pragma once
// The program's own updater: reads a channel's signed release manifest, offers
// a newer version, downloads its package with the signature checked against
// the configured minisign key, and puts a package in place of the running
// AppImage.
//
//   auto updater = Updater::for_channel(settings, UpdateChannel::Beta, proxy_text);
//   auto offer = co_await updater->check(runtime);      // Result<optional<UpdateDescriptor>>
//   auto package = co_await download_package(runtime, *offer->..., on_chunk, cancel);
//   install_package(appimage_path, **package);
//
// TLS verification is always on, for the manifest and the package alike.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "services/updater/versions.h"

namespace kestrune::net {
class HttpCancel;
}

namespace kestrune::updater {

inline constexpr std::string_view kUpdaterLogTarget = "kestrune_lib::commands::updater";

// The largest package accepted.
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;

// The updater's settings. The defaults are build settings (CMake cache
// variables KESTRUNE_UPDATE_BASE_URL and KESTRUNE_UPDATE_PUBKEY); start-up
// registers them as managed state.
struct UpdaterSettings {
  // HTTPS URL whose path ends in /releases/download/updater; the manifests
  // latest.json and beta.json sit below it.
  std::string release_base_url;
  // Base64 text of a minisign public-key file; empty means update signing is
  // not configured.
  std::string pubkey;
  // Certificate authorities trusted in place of the system's store.
  std::optional<std::string> ca_file;
  // The running program's version and the manifest's platform entry for it.
  std::string current_version;
  std::string target;
  // Where packages are downloaded to (each into a private file of its own);
  // empty means the system's temporary directory.
  std::filesystem::path download_dir;
  // A package above this is refused while it streams in.
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};
[[nodiscard]] UpdaterSettings default_updater_settings();

// What a manifest offers when its version is newer than the running one.
struct UpdateDescriptor {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  // "2025-03-01 8:05:00.0 +00:00:00"; none when the manifest has no date.
  std::optional<std::string> date;
  std::string download_url;
  std::string signature;
  // What the download needs again: key, proxy, trusted authorities.
  std::string pubkey;
  std::optional<std::string> proxy;
  std::optional<std::string> ca_file;
  std::filesystem::path download_dir;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// An RFC 3339 date and time as offers show it ("2025-03-01 8:05:00.0
// +00:00:00"), or none when the text is not one.
[[nodiscard]] std::optional<std::string> format_update_date(std::string_view rfc3339);

// Reads a manifest: version, notes, pub_date and platforms.<target> with url
// and signature. Gives the descriptor when the version is newer than
// `current_version` (or either does not parse as SemVer: the caller's
// selection decides those), nothing when it is not.
[[nodiscard]] Result<std::optional<UpdateDescriptor>> read_manifest(
    std::string_view body, const UpdaterSettings& settings);

class Updater {
 public:
  // Fails without a public key, with a manifest URL that does not parse, or a
  // proxy that is not a URL; never touches the network.
  [[nodiscard]] static Result<Updater> for_channel(const UpdaterSettings& settings,
                                                   UpdateChannel channel,
                                                   const std::optional<std::string>& proxy);

  [[nodiscard]] const std::string& manifest_url() const { return manifest_url_; }
  // Fetches the manifest. An error is the updater's text (Updater kind).
  [[nodiscard]] awaitable<Result<std::optional<UpdateDescriptor>>> check(Runtime& runtime) const;

 private:
  Updater() = default;
  UpdaterSettings settings_;
  std::string manifest_url_;
  std::optional<std::string> proxy_;
};

// Called once per received chunk with its length and the announced total (0
// when none was announced).
using ChunkFn = std::function<void(std::uint64_t chunk_length, std::uint64_t content_length)>;

// A package on disk: a file of its own, readable and writable by the owner
// only, removed when the object goes.
class PackageFile {
 public:
  // A new empty file in `dir` (the system's temporary directory when empty).
  [[nodiscard]] static Result<std::unique_ptr<PackageFile>> create(
      const std::filesystem::path& dir);
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  [[nodiscard]] Result<void> append(std::string_view bytes);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  // Calls `use` with the whole content mapped into memory (read-only pages
  // backed by the file, so a large package costs no heap).
  [[nodiscard]] Result<void> with_content(
      const std::function<Result<void>(std::span<const std::uint8_t>)>& use) const;

 private:
  PackageFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Streams the package into a PackageFile in the descriptor's download
// directory (a body above the size cap stops as soon as it passes it, or at
// once when its declared length does), then checks its length against the
// announced one, its signature and its key id. A package failing any check is
// removed with its file.
[[nodiscard]] awaitable<Result<std::shared_ptr<const PackageFile>>> download_package(
    Runtime& runtime, const UpdateDescriptor& descriptor, ChunkFn on_chunk,
    const net::HttpCancel& cancel);

// Replaces `target` with the package: a temporary file beside it with the
// target's mode, flushed to disk, then renamed over it. On failure the target
// stays as it was and the temporary file is removed.
[[nodiscard]] Result<void> install_package(const std::filesystem::path& target,
                                           const PackageFile& package);

}  // namespace kestrune::updater
