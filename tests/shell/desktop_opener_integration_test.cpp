// The opener and the launcher entry on a private dbus-daemon: ShowItems
// reaches a fake org.freedesktop.FileManager1; without one (or when it
// refuses) the folder, never the item, goes to the default application for
// folders (a fresh process with its own XDG directories, since GLib reads them
// once); the progress bar travels as the LauncherEntry Update signal.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "shell/desktop_opener.h"
#include "support/command_calls.h"
#include "support/eventually.h"
#include "support/fake_file_manager.h"
#include "support/fixtures.h"
#include "support/private_bus.h"
#include "support/spawned_process.h"

namespace kestrune::desktop_opener_test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Builds the URI through GIO so that escaping matches: a space in "a b.iso" becomes %20.
std::string file_uri(const stdfs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  // Copied before g_free, because GIO hands over an allocated string.
  std::string out = uri;
  g_free(uri);
  g_object_unref(file);
  return out;
}

class DesktopOpenerTest : public testing::AppTest {
 protected:
  testing::PrivateBus bus_;
};

TEST_F(DesktopOpenerTest, ShowItemInDirAsksTheFileManagerToSelectTheItem) {
  testing::FakeFileManager manager(bus_.address());
  testing::write_file(tmp_.path() / "my downloads" / "a b.iso", "x");
  // Replaces the shell's opener with one bound to the private bus, so the fake manager receives
  // the call.
  shell_->use_desktop_opener(std::make_shared<DesktopOpener>(bus_.address()));
  commands::CommandTable table;
  commands::register_all_commands(table);

  EXPECT_EQ(testing::call_command_ok(*app_, table, "show_item_in_dir",
                                     {{"path", (tmp_.path() / "my downloads/./a b.iso").string()}}),
            json(nullptr));
  // The command was given a path containing "./"; the manager is expected to see the resolved form
  // without it.
  const auto canonical = stdfs::canonical(tmp_.path() / "my downloads" / "a b.iso");
  // One call carrying one URI: the outer list holds calls, the inner one the items of a call.
  EXPECT_EQ(manager.shown(), (std::vector<std::vector<std::string>>{{file_uri(canonical)}}));
}

// Runs the opener in a fresh process whose desktop opens folders with a
// script that writes what it was given into `marker`.
class FolderFallbackTest : public testing::SandboxTest {
 protected:
  FolderFallbackTest() {
    const stdfs::path root = tmp_.path();
    marker_ = root / "opened.txt";
    const stdfs::path script = root / "file-manager.sh";
    // printf writes the first argument without a newline, so the marker can be compared directly
    // with the folder path.
    testing::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker_.string() + "'\n");
    stdfs::permissions(script, stdfs::perms(0755));
    // %f makes GIO pass a local path rather than a URI, and the MimeType line declares the entry
    // able to open folders.
    testing::write_file(root / "data/applications/fake-fm.desktop",
                        "[Desktop Entry]\nType=Application\nName=Fake FM\nExec=\"" +
                            script.string() + "\" %f\nMimeType=inode/directory;\n");
    // Makes the fake entry the default for folders, ahead of any handler installed under
    // /usr/share.
    testing::write_file(root / "config/mimeapps.list",
                        "[Default Applications]\ninode/directory=fake-fm.desktop\n");
    // Points the home, data and config lookups at the sandbox, so the user's own defaults play no
    // part. GIO_USE_VFS=local keeps GIO on its built-in local file support.
    env_ = {{"HOME", (root / "home").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_DIRS", (root / "sysdata").string() + ":/usr/share"},
            {"XDG_CONFIG_DIRS", (root / "sysconfig").string()},
            {"GIO_USE_VFS", "local"}};
  }

  // Returns what the probe printed. The probe is expected to exit with 0 even when revealing
  // fails, so callers tell the outcome from the text: "ok" or "error: ".
  std::string reveal(const std::string& bus, const stdfs::path& item) {
    testing::SpawnedProcess probe((testing::test_bin_dir() / "desktop-probe").string(),
                                  {"reveal", bus, item.string()}, env_);
    EXPECT_EQ(probe.wait(std::chrono::seconds(20)), std::optional<int>(0)) << probe.stderr_text();
    return probe.stdout_text();
  }

  stdfs::path marker_;
  // Read at each reveal() call, so a test can change entries first.
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(FolderFallbackTest, WithoutAFileManagerTheFolderIsOpenedNeverTheItem) {
  testing::PrivateBus bus;
  // The item is a program: only its folder may be handed to an application.
  const stdfs::path item = tmp_.path() / "dl" / "tool.desktop";
  testing::write_file(item, "[Desktop Entry]\nType=Application\nExec=touch /tmp/never\n");
  EXPECT_EQ(reveal(bus.address(), item), "ok\n");
  // The application is launched asynchronously, so the probe may exit before the script has
  // written anything.
  ASSERT_TRUE(
      testing::eventually([&] { return stdfs::exists(marker_); }, std::chrono::seconds(10)));
  // A second wait is needed because the shell creates the marker when it opens the redirection,
  // before printf fills it.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::read_file(marker_) == (tmp_.path() / "dl").string(); },
      std::chrono::seconds(5)))
      << testing::read_file(marker_);
}

TEST_F(FolderFallbackTest, AFileManagerThatRefusesLeadsToTheFolderToo) {
  testing::PrivateBus bus;
  testing::FakeFileManager manager(bus.address());
  manager.fail_calls(true);
  const stdfs::path item = tmp_.path() / "dl" / "a.iso";
  testing::write_file(item, "x");
  EXPECT_EQ(reveal(bus.address(), item), "ok\n");
  // The refused call is still recorded, which shows that the manager was asked before the folder
  // was opened.
  EXPECT_EQ(manager.shown().size(), 1u);
  ASSERT_TRUE(
      testing::eventually([&] { return stdfs::exists(marker_); }, std::chrono::seconds(10)));
}

TEST_F(FolderFallbackTest, NoFileManagerAndNoFolderApplicationIsAnError) {
  testing::PrivateBus bus;
  // Removing the default, the entry and, below, the /usr/share search path leaves no application
  // that could open a folder.
  stdfs::remove(tmp_.path() / "config/mimeapps.list");
  stdfs::remove(tmp_.path() / "data/applications/fake-fm.desktop");
  env_["XDG_DATA_DIRS"] = (tmp_.path() / "sysdata").string();
  // The item itself is never created; its folder is the sandbox root, which exists.
  const auto out = reveal(bus.address(), tmp_.path() / "a.iso");
  EXPECT_TRUE(out.starts_with("error: ")) << out;
}

// --- the launcher entry --------------------------------------------------------------------

struct LauncherUpdate {
  std::string app_uri;
  // Outside the range the signal carries, so an update without a progress value would not match
  // any expected row.
  double progress = -1;
  bool visible = false;
  std::string path;
};

TEST_F(DesktopOpenerTest, ProgressTravelsAsTheLauncherEntryUpdateSignal) {
  GMainContext* context = g_main_context_new();
  // GIO delivers signals in the context that is the thread default at subscription time, so this
  // has to come before the subscribe call.
  g_main_context_push_thread_default(context);
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      bus_.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(listener, nullptr);
  std::vector<LauncherUpdate> updates;
  // The null sender and object path accept the signal from any source; the path is recorded and
  // checked later.
  const guint subscription = g_dbus_connection_signal_subscribe(
      listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto* out = static_cast<std::vector<LauncherUpdate>*>(data);
        const gchar* uri = nullptr;
        GVariant* properties = nullptr;
        // "&s" borrows the string from the message, while "@a{sv}" returns a new reference that
        // must be released below.
        g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
        // The path and URI are copied into strings here, since both are valid only during the
        // callback. A failed lookup leaves the -1 in place.
        LauncherUpdate update{uri, -1, false, path};
        g_variant_lookup(properties, "progress", "d", &update.progress);
        // The "b" format writes a gboolean, which is int-sized, so it cannot store straight into
        // the bool field.
        gboolean visible = FALSE;
        g_variant_lookup(properties, "progress-visible", "b", &visible);
        update.visible = visible != FALSE;
        g_variant_unref(properties);
        out->push_back(std::move(update));
      },
      &updates, nullptr);
  // The subscription is in place on the bus once this round trip returns.
  GVariant* ping = g_dbus_connection_call_sync(
      listener, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (ping != nullptr) g_variant_unref(ping);

  shell_->use_desktop_opener(std::make_shared<DesktopOpener>(bus_.address()));
  commands::CommandTable table;
  commands::register_all_commands(table);
  // One value in range, one above it and one below zero.
  for (const double progress : {0.5, 1.7, -1.0}) {
    testing::call_command_ok(*app_, table, "update_progress_bar", {{"progress", progress}});
  }
  // Signals arrive only while this thread iterates the context. Each round drains what is pending
  // and then sleeps 10 ms, so 400 rounds give up after about 4 seconds.
  for (int i = 0; i < 400 && updates.size() < 3; ++i) {
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (updates.size() < 3) g_usleep(10000);
  }
  // Stops the test here if an update is missing, since the loop below indexes three entries.
  ASSERT_EQ(updates.size(), 3u);
  // 0.5 passes unchanged, 1.7 is capped at 1.0, and -1.0 hides the bar and is sent as 0.0.
  const std::pair<double, bool> expected[] = {{0.5, true}, {1.0, true}, {0.0, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(updates[i].app_uri, "application://Kestrune.desktop");
    EXPECT_EQ(updates[i].path, std::string(kLauncherEntryPath));
    EXPECT_DOUBLE_EQ(updates[i].progress, expected[i].first);
    EXPECT_EQ(updates[i].visible, expected[i].second);
  }
  // Unsubscribed while updates still exists, since the callback writes to it. The context is
  // popped and released after the connection that used it.
  g_dbus_connection_signal_unsubscribe(listener, subscription);
  g_dbus_connection_close_sync(listener, nullptr, nullptr);
  g_object_unref(listener);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace
}  // namespace kestrune::desktop_opener_test
