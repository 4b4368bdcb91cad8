/*
 * Drives the updater's check, download, cancel and apply steps against a local HTTPS server and
 * looks at the replies, progress events, log lines and files they leave behind. A download test
 * publishes a package and a manifest, calls check_for_update to obtain an offer, and then calls
 * download_update with the offered version. A verified package lands in state_->ready, the slot
 * that applying an update reads; the apply tests fill that slot by hand instead. Progress events
 * pile up for the length of a test, so a test that downloads repeatedly notes their count first
 * and judges only what follows.
 */
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <random>

#include "support/captured_log.h"
#include "support/eventually.h"
#include "update_fixture.h"

namespace kestrune::testing {
namespace update_download_test {

using nlohmann::json;

// Ends the events of a successful download; the tests of refused and cancelled downloads check
// that it does not appear.
const json kFinished = {{"event", "Finished"}};

// Repeatable: mt19937 yields the same sequence for the same seed, so a failing run can be
// reproduced. Different seeds let a test tell which of two packages is the ready one.
std::string package_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

class UpdateDownloadTest : public UpdateFixture {
 protected:
  // Builds a new vector on each call, holding the events of the whole test so far. Keep the result
  // in a local before taking iterators, because begin() and end() of two calls belong to different
  // vectors.
  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& e : shell_->events_named("update-progress")) out.push_back(e.payload);
    return out;
  }
  // The content of the ready package's file.
  std::optional<std::string> ready_bytes() {
    // The guard is held until the file has been read. An empty slot gives nullopt, which stays
    // distinct from a package whose file is empty.
    auto ready = state_->ready.blocking_read();
    if (!*ready) return std::nullopt;
    return read_file((*ready)->package->path());
  }
};

// Stable offers 2.1.0 while beta offers only 2.0.0, the running version, so a check on beta must
// pick the stable offer. That is why the log line expects channel=stable next to requested=beta.
TEST_F(UpdateDownloadTest, StoresAVerifiedPackageAndReportsProgress) {
  struct Row {
    const char* name;
    bool chunked;  // no Content-Length announced
    bool legacy;   // "Ed" signature over the data itself
  };
  for (const auto& [name, chunked, legacy] :
       {Row{"announced length", false, false}, Row{"no length, legacy signature", true, true}}) {
    SCOPED_TRACE(name);
    CapturedLog log;
    // Each row has its own seed, so the package left ready by the first row cannot satisfy the
    // comparison in the second.
    const auto bytes = package_bytes(300 * 1024, chunked ? 1 : 2);
    publish_release("2.1.0", bytes, sign(bytes, "release", legacy), {.chunked = chunked});
    publish_manifest("beta.json", "2.0.0");
    ASSERT_TRUE(call("check_for_update", {{"channel", "beta"}}));
    // Events of the previous row are still recorded; this count lets them be cut off below.
    const auto before = shell_->events_named("update-progress").size();

    auto reply = call("download_update", {{"version", "2.1.0"}});
    ASSERT_TRUE(reply) << reply.error().dump();
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(ready_bytes(), bytes);
    // The package sits in one private file of the download directory, not in memory.
    const auto files = download_files();
    // In the second row this also shows that the first row's package file was removed when the new
    // one took its place.
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so none of those may be
    // set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(files[0], (*state_->ready.blocking_read())->package->path());

    auto events = progress();
    events.erase(events.begin(), events.begin() + static_cast<long>(before));
    // At least Started, one Progress and Finished. It is an ASSERT because front(), back() and the
    // loop bound below rely on it.
    ASSERT_GE(events.size(), 3u);
    // Without an announced length, content_length is reported as 0 rather than left out.
    EXPECT_EQ(events.front(), (json{{"event", "Started"},
                                    {"data", {{"content_length", chunked ? 0 : bytes.size()}}}}));
    EXPECT_EQ(events.back(), kFinished);
    std::uint64_t total = 0;
    // Skips Started and Finished. The downloaded field must equal the running sum of the chunk
    // lengths: chunks of 100 and 200 bytes have to report 100 and then 300.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i]["event"], "Progress") << events[i].dump();
      total += events[i]["data"]["chunk_length"].get<std::uint64_t>();
      EXPECT_EQ(events[i]["data"]["downloaded"].get<std::uint64_t>(), total);
    }
    EXPECT_EQ(total, bytes.size());
    EXPECT_TRUE(
        log.contains("updater:download complete version=2.1.0 channel=stable "
                     "requested=beta bytes=" +
                     std::to_string(bytes.size())));
  }
}

// The rows share one fixture, so each refusal must leave the slot and the download directory empty
// for the next row's checks to mean anything. The expected reason differs by the stage that fails:
// reading the signature, matching the key, verifying the data, verifying the trusted comment, or
// comparing that comment with the offer.
TEST_F(UpdateDownloadTest, RefusesPackagesThatFailVerificationAndKeepsNothing) {
  const auto good = package_bytes(64 * 1024, 3);
  std::string tampered = good;
  // Flips a single bit and keeps the length, so only the signature check can notice the change.
  tampered[100] = static_cast<char>(tampered[100] ^ 1);
  std::string tampered_comment = sign(good);
  // Both texts are 13 characters long, so the rest of the signature file stays as it was. The
  // package signature still matches the data; what breaks is minisign's second signature, which
  // covers the trusted comment.
  tampered_comment.replace(tampered_comment.find("version:2.1.0"), 13, "version:3.0.0");
  struct Row {
    const char* name;
    std::string served;
    std::string signature;
    const char* reason;
  };
  const Row rows[] = {
      {"another key", good, sign(good, "other"), "The signature was made with a different key"},
      {"tampered package", tampered, sign(good), "Signature verification failed"},
      {"tampered trusted comment", good, tampered_comment, "Trusted comment verification failed"},
      {"not a signature", good, "garbage", "Invalid minisign signature"},
      {"an empty signature", good, "", "Invalid minisign signature"},
      // A genuine signature of this very package, but made for another offer.
      {"signed as an older version", good,
       sign(good, "release", false, "version:1.4.0 file:Kestrune.AppImage"),
       "The signature's trusted comment does not name version 2.1.0 and file Kestrune.AppImage"},
      {"signed as another file", good,
       sign(good, "release", false, "version:2.1.0 file:Other.AppImage"),
       "The signature's trusted comment does not name version 2.1.0 and file Kestrune.AppImage"},
      {"signed without naming the offer", good, sign(good, "release", false, "kestrune package"),
       "The signature's trusted comment does not name version 2.1.0 and file Kestrune.AppImage"},
  };
  for (const auto& [name, served, signature, reason] : rows) {
    SCOPED_TRACE(name);
    const auto before = progress().size();
    publish_release("2.1.0", served, signature);
    ASSERT_TRUE(call("check_for_update", {{"channel", "stable"}}));
    auto reply = call("download_update", {{"version", "2.1.0"}});
    EXPECT_EQ(updater_error(reply),
              std::string("Update download or signature verification failed: ") + reason);
    EXPECT_FALSE(ready_bytes());
    EXPECT_TRUE(download_files().empty());
    auto events = progress();
    EXPECT_GT(events.size(), before);  // the bytes did arrive
    // The count check above makes the last event one of this row's own, not a leftover from the
    // row before.
    EXPECT_NE(events.back(), kFinished);
  }
  // None of the refused packages reached the ready slot, so there is nothing to apply.
  EXPECT_EQ(updater_error(call("apply_update")), "No downloaded update available");
}

// Covers both requests the updater makes: first the package is redirected to plain http, then the
// manifest.
TEST_F(UpdateDownloadTest, RefusesAPackageOrManifestRedirectedAwayFromHttps) {
  const auto good = package_bytes(16 * 1024, 4);
  // The bytes are correctly signed in the manifest below, so the redirect target is the only
  // ground for refusal.
  server_.serve_bytes("/plain/Kestrune.AppImage", good);
  // The https relay answers with a redirect to the plain-http server behind it.
  server_.redirect("/pkg/Kestrune.AppImage", server_.url("/plain/Kestrune.AppImage"));
  publish_manifest("latest.json", "2.1.0", "/pkg/Kestrune.AppImage", sign(good));
  ASSERT_TRUE(call("check_for_update", {{"channel", "stable"}}));
  EXPECT_EQ(updater_error(call("download_update", {{"version", "2.1.0"}})),
            "Update download or signature verification failed: The update package was "
            "redirected to a URL that does not use https");
  EXPECT_FALSE(ready_bytes());
  EXPECT_TRUE(download_files().empty());

  server_.redirect(std::string(kBase) + "/latest.json", server_.url("/plain/latest.json"));
  server_.serve_bytes("/plain/latest.json", "{}", {.content_type = "application/json"});
  // The redirected body "{}" would be rejected as a manifest as well, so the message must be
  // checked to show that the redirect was the cause. If the check succeeded, updater_error would
  // return "" and the search would fail.
  const std::string refused = updater_error(call("check_for_update", {{"channel", "stable"}}));
  EXPECT_NE(refused.find("The update manifest was redirected to a URL that does not use https"),
            std::string::npos)
      << refused;
}

TEST_F(UpdateDownloadTest, DownloadsOnlyTheVersionOfTheLastCheck) {
  // No check has run yet, so there is no offer to download.
  EXPECT_EQ(updater_error(call("download_update", {{"version", "2.1.0"}})),
            "Check for updates again before downloading");
  const auto bytes = package_bytes(1024, 4);
  publish_release("2.1.0", bytes, sign(bytes));
  ASSERT_TRUE(call("check_for_update", {{"channel", "stable"}}));
  // The requested version must equal the offered text exactly. A leading "v" or a trailing space
  // is refused, although version comparison itself ignores a leading "v".
  for (const char* other : {"2.1.1", "v2.1.0", "2.1.0 "}) {
    EXPECT_EQ(updater_error(call("download_update", {{"version", other}})),
              "Check for updates again before downloading")
        << other;
  }
  // The refusals come before any download starts, so not even a Started event is sent.
  EXPECT_TRUE(progress().empty());
  // A server error is a download failure.
  server_.serve_status("/pkg/Kestrune.AppImage", 500);
  EXPECT_TRUE(updater_error(call("download_update", {{"version", "2.1.0"}}))
                  .starts_with("Update download or signature verification failed: HTTP status "
                               "server error (500 Internal Server Error)"));
}

// Follows one offer through a running download, a refused second call, a cancel and a retry, while
// an earlier package stays ready until the retry replaces it.
TEST_F(UpdateDownloadTest, CancelStopsARunningDownloadAndKeepsTheEarlierPackage) {
  const auto first = package_bytes(8 * 1024, 5);
  publish_release("2.1.0", first, sign(first));
  ASSERT_TRUE(call("check_for_update", {{"channel", "stable"}}));
  ASSERT_TRUE(call("download_update", {{"version", "2.1.0"}}));

  // The same offer, now served slowly: 256 KiB at 32 KiB/s.
  const auto slow = package_bytes(256 * 1024, 6);
  // At this rate the body takes about eight seconds, longer than the five seconds allowed after
  // the cancel, so the download cannot pass by simply finishing.
  server_.serve_slow("/pkg/Kestrune.AppImage", slow, 32 * 1024);
  publish_manifest("latest.json", "2.1.0", "/pkg/Kestrune.AppImage", sign(slow));
  // The signature comes with the offer, so the new manifest must be checked before the slow
  // package can verify.
  ASSERT_TRUE(call("check_for_update", {{"channel", "stable"}}));
  CapturedLog log;
  const auto before = progress().size();
  // Runs on its own thread because the call returns only when the download ends. The future's
  // destructor waits for that thread, so the locals captured by reference outlive it even when an
  // ASSERT leaves the test early.
  auto running = std::async(std::launch::async, [&] {
    return call("download_update", {{"version", "2.1.0"}});
  });
  // Two new events mean Started and at least one more, so the transfer is under way before the
  // second call and the cancel.
  ASSERT_TRUE(eventually([&] { return progress().size() > before + 1; }));

  // A second download is refused and leaves the running one alone.
  auto second = call("download_update", {{"version", "2.1.0"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (json{{"Conflict", "An update download is already running"}}));
  // Refusing the second call must not raise the flag that the running download shares.
  EXPECT_FALSE(cancel_->cancelled.load());

  auto cancelled = call("cancel_update");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(updater_error(running.get()), "Update cancelled by user");
  EXPECT_TRUE(log.contains("updater:cancel"));
  EXPECT_TRUE(log.contains("updater:download cancelled by user (via notify)"));
  // A cancelled download leaves the ready slot alone; it still holds the 8 KiB package.
  EXPECT_EQ(ready_bytes(), first);
  EXPECT_EQ(download_files().size(), 1u);  // the cancelled download's file is gone
  const auto events = progress();
  for (auto e = events.begin() + static_cast<long>(before); e != events.end(); ++e) {
    EXPECT_NE(*e, kFinished);
  }

  // The flag stays set until the next download, which clears it and runs.
  EXPECT_TRUE(cancel_->cancelled.load());
  // Same bytes at full speed. The last check's offer and its signature still fit, so no new check
  // is needed after a cancel.
  server_.serve_bytes("/pkg/Kestrune.AppImage", slow);
  ASSERT_TRUE(call("download_update", {{"version", "2.1.0"}}));
  EXPECT_EQ(ready_bytes(), slow);
  EXPECT_EQ(progress().back(), kFinished);
  // The newer package replaced the earlier one, file included.
  EXPECT_EQ(download_files().size(), 1u);
}

// Two rows hide the size, so the cap can act only while the body is read; the third announces one
// byte too many and must be refused before any body is reported.
TEST_F(UpdateDownloadTest, StopsAPackageAboveTheSizeCapWhileItStreamsAndKeepsNoFile) {
  constexpr std::uint64_t kCap = 1024 * 1024;
  // Changes the settings object held by the app, and must happen before the download that is to
  // obey it.
  settings_->max_package_bytes = kCap;
  const std::string cap_text = std::to_string(kCap);
  struct Row {
    const char* name;
    std::function<void(const std::string& route)> serve;
    std::string reason;
    bool body_read;  // bytes arrive before the refusal
  };
  const Row rows[] = {
      {"an endless chunked body", [&](const std::string& r) { server_.serve_endless(r); },
       "response body larger than " + cap_text + " bytes", true},
      {"an endless body ended by closing",
       [&](const std::string& r) { server_.serve_endless(r, {.chunked = false}); },
       "response body larger than " + cap_text + " bytes", true},
      {"a declared length above the cap",
       [&](const std::string& r) { server_.serve_declared_length(r, kCap + 1); },
       "declared body length " + std::to_string(kCap + 1) + " larger than " + cap_text + " bytes",
       false},
  };
  for (const auto& [name, serve, reason, body_read] : rows) {
    SCOPED_TRACE(name);
    const auto before = progress().size();
    // This signature matches none of the bodies. The expected reasons name the size, so the cap
    // has to act before verification.
    publish_manifest("latest.json", "2.1.0", "/pkg/Kestrune.AppImage", sign("unused"));
    serve("/pkg/Kestrune.AppImage");
    ASSERT_TRUE(call("check_for_update", {{"channel", "stable"}}));

    auto running = std::async(std::launch::async, [&] {
      return call("download_update", {{"version", "2.1.0"}});
    });
    // Samples the download file while the body streams in.
    std::uintmax_t largest = 0;
    // Polls about once a millisecond. The bound of 200000 rounds keeps the loop finite if the
    // download never ends.
    for (int i = 0;
         i < 200000 && running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready;
         ++i) {
      for (const auto& f : download_files()) {
        std::error_code ec;
        // The updater may delete the file between the listing and this call; the error_code
        // overload turns that into a skipped sample instead of an exception.
        const auto size = std::filesystem::file_size(f, ec);
        if (!ec) largest = std::max(largest, size);
      }
    }
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::string error = updater_error(running.get());
    EXPECT_TRUE(error.starts_with("Update download or signature verification failed: ")) << error;
    EXPECT_TRUE(error.ends_with(reason)) << error;
    EXPECT_LE(largest, kCap);
    EXPECT_TRUE(download_files().empty());
    EXPECT_FALSE(ready_bytes());

    std::uint64_t downloaded = 0;
    const auto events = progress();
    for (auto e = events.begin() + static_cast<long>(before); e != events.end(); ++e) {
      EXPECT_NE(*e, kFinished);
      // The field is cumulative, so the last Progress event holds the total for the row.
      if ((*e)["event"] == "Progress") downloaded = (*e)["data"]["downloaded"].get<std::uint64_t>();
    }
    EXPECT_LE(downloaded, kCap);
    if (body_read) {
      // Every chunk up to the cap was still reported.
      EXPECT_GT(downloaded, kCap / 2);
    } else {
      EXPECT_EQ(downloaded, 0u);
    }
  }
}

// --- installing ------------------------------------------------------------------------

class RecordingEngineControl : public updater::UpdateEngineControl {
 public:
  // Counts the call before deciding the outcome, so a refused stop is counted too.
  awaitable<Result<void>> stop_for_install() override {
    ++stops;
    if (stop_error) co_return fail(*stop_error);
    co_return Result<void>();
  }
  awaitable<Result<void>> recover_after_failed_install() override {
    ++recoveries;
    if (recover_error) co_return fail(*recover_error);
    co_return Result<void>();
  }
  int stops = 0;
  int recoveries = 0;
  // While set, this error is returned by every stop call; a test must reset it to let stops
  // succeed again.
  std::optional<AppError> stop_error;
  std::optional<AppError> recover_error;
};

class UpdateApplyTest : public UpdateDownloadTest {
 protected:
  // Prepares an installed image and a ready package without any check or download. The package
  // file lives in the same directory the updater downloads to, so download_files() sees it.
  void SetUp() override {
    image_ = tmp_.path() / "apps" / "Kestrune.AppImage";
    write_file(image_, "old image");
    ::chmod(image_.c_str(), 0755);
    updater::ReadyUpdate ready;
    ready.update.descriptor.version = "2.1.0";
    auto package = updater::PackageFile::create(downloads());
    ASSERT_TRUE(package);
    ASSERT_TRUE((*package)->append(kNewImage));
    // Ownership of the package moves into the ready update and from there into the shared slot.
    ready.package = std::move(*package);
    *state_->ready.blocking_write() = std::move(ready);
  }
  // Passes the recording engine directly, bypassing the command and its supervisor. A nullopt
  // target stands for running without an AppImage.
  Result<void> apply(std::optional<std::filesystem::path> target) {
    return run(updater::apply_update(*runtime_, *state_, &engine_, std::move(target)));
  }
  // The literal is split because a hex escape takes in every hex digit that follows: "\x7fELF"
  // would read the E as part of the number.
  static constexpr const char* kNewImage =
      "new image \x7f"
      "ELF";
  std::filesystem::path image_;
  RecordingEngineControl engine_;
};

TEST_F(UpdateApplyTest, ReplacesTheAppImageInPlaceAndLeavesTheEngineStopped) {
  CapturedLog log;
  auto done = apply(image_);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(image_), kNewImage);
  struct stat st {};
  ASSERT_EQ(::stat(image_.c_str(), &st), 0);
  // This is the old image's mode. Download files are created with 0600, so merely moving the
  // package into place would not give it.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(image_.parent_path()), {}), 1);
  EXPECT_EQ(engine_.stops, 1);
  EXPECT_EQ(engine_.recoveries, 0);
  // The installed package's download file goes with it.
  EXPECT_TRUE(download_files().empty());
  // The order matters: the engine must be stopped before the image is replaced.
  EXPECT_EQ(log.messages("updater:apply"),
            (std::vector<std::string>{"updater:apply phase=engine-stopped",
                                      "updater:apply phase=installed"}));
  // Installing used up the package, so a second try is refused before the engine is stopped again
  // and the stop count stays at 1.
  auto again = apply(image_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::updater("No downloaded update available"));
  EXPECT_EQ(engine_.stops, 1);
}

TEST_F(UpdateApplyTest, AFailedInstallBringsTheEngineBackAndKeepsThePackage) {
  // The directory "gone" is never created, so the install fails after the engine has already been
  // stopped.
  const auto missing = tmp_.path() / "gone" / "Kestrune.AppImage";
  auto failed = apply(missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Update installation failed: "))
      << failed.error().to_string();
  EXPECT_EQ(engine_.recoveries, 1);

  // When recovery fails as well, its error is appended and the install error still comes first, so
  // neither is lost.
  engine_.recover_error = AppError::engine("spawn failed");
  failed = apply(missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().text().ends_with("; engine recovery also failed: Engine error: spawn failed"))
      << failed.error().to_string();

  // The engine cannot be stopped: its error, unchanged, and nothing installed.
  engine_.stop_error = AppError::engine("Engine operation cancelled");
  failed = apply(image_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::engine("Engine operation cancelled"));
  EXPECT_EQ(read_file(image_), "old image");

  // The same package installs on the next try.
  engine_.stop_error.reset();
  // recover_error is still set here, but a successful install asks for no recovery.
  ASSERT_TRUE(apply(image_));
  EXPECT_EQ(read_file(image_), kNewImage);
}

TEST_F(UpdateApplyTest, RefusesWithoutAnAppImageBeforeTouchingTheEngine) {
  auto refused = apply(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Updater);
  EXPECT_NE(refused.error().text().find("APPIMAGE is not set"), std::string::npos);
  // A missing target is found before the engine is asked to stop, so a refusal does not interrupt
  // it.
  EXPECT_EQ(engine_.stops, 0);

  // Through the command: without the supervisor, then without APPIMAGE.
  ::unsetenv("APPIMAGE");
  auto reply = call("apply_update");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), (json{{"Engine", "EngineSupervisor is not managed"}}));
  EXPECT_EQ(read_file(image_), "old image");
  // The refused command leaves the package ready for a later try.
  ASSERT_TRUE(*state_->ready.blocking_read());
}

}  // namespace update_download_test
}  // namespace kestrune::testing
