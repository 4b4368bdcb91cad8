#pragma once
// The updater against a real HTTPS server: a throw-away CA trusted through the
// updater's CA setting, manifests per channel, and packages signed with the
// minisign tool at test time with a throw-away key pair.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/updater.h"
#include "services/updater/update.h"
#include "support/command_calls.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/tls_relay.h"

namespace kestrune::testing {

inline std::string base64_text(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

class UpdateFixture : public AppTest {
 protected:
  static constexpr const char* kBase = "/releases/download/updater";

  UpdateFixture() : pki_(tmp_.path() / "pki"), tls_(pki_, server_.port()) {
    make_key("release");
    make_key("other");
    updater::UpdaterSettings s;
    s.release_base_url = tls_.url(kBase);
    s.pubkey = base64_text(read_file(keys() / "release.pub"));
    s.ca_file = pki_.ca_file().string();
    s.current_version = "2.0.0";
    s.target = "linux-x86_64";
    s.download_dir = downloads();
    settings_ = &app_->emplace<updater::UpdaterSettings>(std::move(s));
    app_->emplace<std::shared_ptr<updater::DownloadedUpdate>>(state_);
    app_->emplace<std::shared_ptr<updater::UpdateCancelState>>(cancel_);
    commands::register_updater_commands(table_);
  }

  std::filesystem::path keys() const { return tmp_.path() / "keys"; }
  // Where the updater streams packages.
  std::filesystem::path downloads() const { return tmp_.path() / "updates"; }
  // The files in downloads() (none when it does not exist).
  std::vector<std::filesystem::path> download_files() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(downloads(), ec)) {
      out.push_back(e.path());
    }
    return out;
  }

  void make_key(const std::string& name) {
    std::filesystem::create_directories(keys());
    const auto cmd = "minisign -G -W -q -p '" + (keys() / (name + ".pub")).string() + "' -s '" +
                     (keys() / (name + ".key")).string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // The trusted comment of a release signature: the version and the package's file name.
  static constexpr const char* kReleaseComment = "version:2.1.0 file:Kestrune.AppImage";

  // The .minisig text for `bytes`, signed with key `key`.
  std::string sign(const std::string& bytes, const std::string& key = "release",
                   bool legacy = false, const std::string& comment = kReleaseComment) {
    const auto file = tmp_.path() / "to-sign.bin";
    const auto sig = tmp_.path() / "to-sign.minisig";
    write_file(file, bytes);
    const auto cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                     (keys() / (key + ".key")).string() + "' -t '" + comment + "' -x '" +
                     sig.string() + "' -m '" + file.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(sig);
  }

  // Serves a channel manifest ("latest.json" or "beta.json") offering `version`.
  void publish_manifest(const std::string& file, const std::string& version,
                        const std::string& package_route = "/pkg/Kestrune.AppImage",
                        const std::string& signature = "",
                        nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json m = {
        {"version", version},
        {"platforms",
         {{"linux-x86_64",
           {{"url", tls_.url(package_route)}, {"signature", base64_text(signature)}}}}}};
    m.update(extra);
    server_.serve_bytes(std::string(kBase) + "/" + file, m.dump(),
                        {.content_type = "application/json"});
  }

  // Serves `bytes` at `route` and offers it as `version` on the stable channel.
  void publish_release(const std::string& version, const std::string& bytes,
                       const std::string& signature, ResourceOptions options = {},
                       const std::string& route = "/pkg/Kestrune.AppImage") {
    server_.serve_bytes(route, bytes, options);
    publish_manifest("latest.json", version, route, signature);
  }

  [[nodiscard]] std::size_t manifest_requests(const std::string& file) const {
    return server_.request_count(std::string(kBase) + "/" + file);
  }

  testing::CommandReply call(const std::string& name,
                             nlohmann::json args = nlohmann::json::object()) {
    return call_command(*app_, table_, name, std::move(args));
  }

  // The Updater error text of a failed reply ("" when it did not fail so).
  static std::string updater_error(const testing::CommandReply& reply) {
    if (reply || !reply.error().is_object() || !reply.error().contains("Updater")) return "";
    return reply.error()["Updater"].get<std::string>();
  }

  HttpServer server_;
  TestPki pki_;
  TlsRelay tls_;
  updater::UpdaterSettings* settings_ = nullptr;
  std::shared_ptr<updater::DownloadedUpdate> state_ = std::make_shared<updater::DownloadedUpdate>();
  std::shared_ptr<updater::UpdateCancelState> cancel_ =
      std::make_shared<updater::UpdateCancelState>();
  commands::CommandTable table_;
};

}  // namespace kestrune::testing
