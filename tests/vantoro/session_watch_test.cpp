// When the adapter looks at aria2c's saved session: at each save, and only then.
#include "../../vantoro/session_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/fixtures.h"

namespace vantoro {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// aria2c's way of saving: a temporary file beside the session, renamed over it.
void save_as_aria2c_does(const std::filesystem::path& session, const std::string& text) {
  const std::filesystem::path temp = session.string() + "__temp";
  write_file(temp, text);
  std::filesystem::rename(temp, session);
}

// Runs `io` until `done()` holds, at most ten seconds.
bool run_io_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  return done();
}

TEST(SessionFileWatchTest, ReportsEachSaveOfTheSessionAndNothingElseInItsDirectory) {
  TempDir tmp;
  const auto session = tmp.path() / "download.session";
  boost::asio::io_context io;
  int saves = 0;
  SessionFileWatch watch(io.get_executor(), session, [&] { ++saves; });
  watch.start();
  ASSERT_EQ(watch.fallback_reason(), "");

  // The files around it: the copy kept at start, aria2c's DHT state, the
  // adapter's own temporary file, another session saved the same way.
  write_file(tmp.path() / "download.session.previous", "x");
  write_file(tmp.path() / "dht.dat", "x");
  write_file(tmp.path() / "download.session.tmp", "x");
  save_as_aria2c_does(tmp.path() / "other.session", "x");
  io.poll();
  EXPECT_EQ(saves, 0);

  save_as_aria2c_does(session, "http://127.0.0.1/a\n");
  ASSERT_TRUE(run_io_until(io, [&] { return saves >= 1; }));
  write_file(session, "http://127.0.0.1/b\n");  // written in place and closed
  ASSERT_TRUE(run_io_until(io, [&] { return saves >= 2; }));
  // Events come in order: everything written before the last save has been
  // looked at, and none of it counted.
  io.poll();
  EXPECT_EQ(saves, 2);

  watch.stop();
  save_as_aria2c_does(session, "http://127.0.0.1/c\n");
  io.poll();
  EXPECT_EQ(saves, 2);
}

TEST(SessionFileWatchTest, LooksAtTheFilesTimeWhenItsDirectoryCannotBeWatched) {
  TempDir tmp;
  boost::asio::io_context io;

  // A directory that does not exist yet cannot be watched.
  const auto later = tmp.path() / "later";
  int saves = 0;
  std::string reason;
  SessionFileWatch watch(
      io.get_executor(), later / "download.session", [&] { ++saves; },
      [&](const std::string& why) { reason = why; }, 1ms);
  watch.start();
  EXPECT_NE(reason.find(later.string()), std::string::npos) << reason;
  EXPECT_EQ(watch.fallback_reason(), reason);
  std::filesystem::create_directories(later);
  write_file(later / "download.session", "http://127.0.0.1/a\n");
  EXPECT_TRUE(run_io_until(io, [&] { return saves >= 1; }));

  // A watched directory that moves away no longer sees the session's saves.
  const auto moving = tmp.path() / "moving";
  std::filesystem::create_directories(moving);
  int moved_saves = 0;
  std::string moved_reason;
  SessionFileWatch moved_watch(
      io.get_executor(), moving / "download.session", [&] { ++moved_saves; },
      [&](const std::string& why) { moved_reason = why; }, 1ms);
  moved_watch.start();
  ASSERT_EQ(moved_watch.fallback_reason(), "");
  std::filesystem::rename(moving, tmp.path() / "moved");
  ASSERT_TRUE(run_io_until(io, [&] { return !moved_reason.empty(); }));
  std::filesystem::create_directories(moving);
  save_as_aria2c_does(moving / "download.session", "http://127.0.0.1/b\n");
  EXPECT_TRUE(run_io_until(io, [&] { return moved_saves >= 1; }));
}

}  // namespace
}  // namespace vantoro
