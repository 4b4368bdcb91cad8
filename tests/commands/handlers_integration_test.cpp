// Handler registration against real GLib and GIO in temporary XDG
// directories, one fresh process (desktop-probe) per step list: GLib reads the
// user's directories once per process and GIO caches applications and their
// associations. The program is an "AppImage" with awkward characters in its
// path.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/spawned_process.h"

namespace kestrune::commands::handlers_integration_test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// The types the managed entry declares, in the order in which they are written. The entry is
// compared as a whole, so the order and the closing semicolon count.
constexpr const char* kMimeTypes =
    "application/x-bittorrent;x-scheme-handler/magnet;x-scheme-handler/ed2k;"
    "x-scheme-handler/thunder;x-scheme-handler/kestrune;";

// Gives each test its own home, data and config tree plus an executable, and runs steps in it
// through probe(). What a step changes survives in the files but not in process state, so a later
// probe() sees what was really written. env_ may be altered between probes.
class HandlerScenarioTest : public testing::SandboxTest {
 protected:
  HandlerScenarioTest() {
    // The space, the double quotes and the dollar sign call for quoting in an Exec line, so a
    // mistake in either escaping layer changes the text.
    const stdfs::path image = root() / "app dir" / "Kes \"trune\" $x.AppImage";
    write_file(image, "#!/bin/sh\nexit 0\n");
    stdfs::permissions(image, stdfs::perms(0755));
    executable_ = stdfs::canonical(image).string();
    // Sends the XDG lookups of GLib and GIO into the sandbox, system directories included, so that
    // applications installed on the machine do not show up as handlers. A nullopt value stands for
    // a variable that is unset. The local VFS keeps GIO from using gvfs.
    env_ = {{"HOME", (root() / "home").string()},
            {"XDG_DATA_HOME", (root() / "data").string()},
            {"XDG_CONFIG_HOME", (root() / "config").string()},
            {"XDG_DATA_DIRS", (root() / "sysdata").string()},
            {"XDG_CONFIG_DIRS", (root() / "sysconfig").string()},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"APPIMAGE", image.string()},
            {"GIO_USE_VFS", "local"}};
  }

  stdfs::path root() const { return tmp_.path(); }
  stdfs::path managed_entry() const { return root() / "data/applications/Kestrune.desktop"; }

  // Runs the steps in a fresh process; {"steps": [...], "log": [...]}.
  json probe(const std::vector<std::string>& steps) {
    std::vector<std::string> args{"handlers", root().string()};
    args.insert(args.end(), steps.begin(), steps.end());
    testing::SpawnedProcess process((testing::test_bin_dir() / "desktop-probe").string(), args,
                                    env_);
    const auto status = process.wait(std::chrono::seconds(30));
    EXPECT_EQ(status, std::optional<int>(0)) << process.stderr_text();
    const auto out = process.stdout_text();
    try {
      return json::parse(out);
    } catch (const json::exception&) {
      ADD_FAILURE() << "probe printed: " << out << process.stderr_text();
      // With an empty run the caller goes on to reply(), whose at() throws for the absent step, so
      // the test stops with the printed output already recorded.
      return json{{"steps", json::array()}, {"log", json::array()}};
    }
  }

  // The reply of step i ({"ok": v} or {"err": e} without the step name).
  static json reply(const json& run, std::size_t i) {
    // Works on a copy, since the step name would spoil the comparison with a bare ok or err
    // object.
    json r = run["steps"].at(i);
    r.erase("step");
    return r;
  }

  static std::vector<std::string> messages(const json& run, const std::string& level = {}) {
    std::vector<std::string> out;
    for (const auto& record : run["log"]) {
      if (level.empty() || record["level"] == level) out.push_back(record["message"]);
    }
    return out;
  }

  // A desktop entry of another application that starts `exec` for these MIME types.
  void other_app(const stdfs::path& dir, const std::string& id, const std::string& exec,
                 const std::string& mime_types) {
    write_file(dir / "applications" / id, "[Desktop Entry]\nType=Application\nName=" + id +
                                              "\nExec=" + exec + "\nMimeType=" + mime_types + "\n");
  }

  static json status(const std::string& state, const json& handler) {
    return {
        {"ok", {{"state", state}, {"handler", handler}, {"error", nullptr}, {"canChange", true}}}};
  }

  // The Exec line as the key file writes it (its own backslash escaping on top).
  std::string exec_line() const {
    // Two layers are applied in turn. Quoting for Exec puts a backslash before a double quote,
    // dollar, backslash or backtick, so $x becomes \$x; the key file then doubles each backslash,
    // giving \\$x. The closing quote comes before %U, which is a field code and not part of the
    // path. Percent signs are not doubled here, so the path must hold none.
    std::string value = "\"";
    for (char c : executable_) {
      if (c == '"' || c == '$' || c == '\\' || c == '`') value.push_back('\\');
      value.push_back(c);
    }
    value += "\" %U";
    std::string line = "Exec=";
    for (char c : value) {
      if (c == '\\') line.push_back('\\');
      line.push_back(c);
    }
    return line;
  }

  std::string executable_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(HandlerScenarioTest, UnassignedThenRegisteredThenCurrent) {
  auto first = probe({"status:magnet", "report"});
  EXPECT_EQ(reply(first, 0), status("unassigned", nullptr));
  json protocols = json::array();
  // The report names the torrent type .torrent and the others by their scheme, in this fixed
  // order, which the array comparison depends on.
  for (const char* name : {".torrent", "magnet", "ed2k", "thunder", "kestrune"}) {
    protocols.push_back({{"handler", nullptr}, {"is_default", false}, {"scheme", name}});
  }
  EXPECT_EQ(reply(first, 1), json({{"ok",
                                    {{"config_directory", (root() / "config").string()},
                                     {"current_desktop", ""},
                                     {"data_directory", (root() / "data").string()},
                                     {"desktop_id", "Kestrune.desktop"},
                                     {"executable", executable_},
                                     {"protocols", protocols}}}}));
  EXPECT_FALSE(stdfs::exists(managed_entry()));  // the report only reads

  auto second = probe({"set:magnet"});
  EXPECT_EQ(reply(second, 0), json({{"ok", nullptr}}));
  // Compared whole, so a changed, added or moved key fails here. X-Kestrune-Managed is the key by
  // which a later run recognises the entry as its own.
  EXPECT_EQ(read_file(managed_entry()),
            "[Desktop Entry]\nType=Application\nName=Kestrune\n" + exec_line() +
                "\nIcon=kestrune\nTerminal=false\nNoDisplay=true\nX-Kestrune-Managed=true\n"
                "MimeType=" +
                kMimeTypes + "\n");
  EXPECT_EQ(messages(second, "info"),
            std::vector<std::string>{"protocol:change scheme=magnet expected=Kestrune.desktop "
                                     "before=None after=Some(\"Kestrune.desktop\") actual=true"});

  auto third = probe({"status:magnet", "status:ed2k"});
  EXPECT_EQ(reply(third, 0), status("current", "Kestrune.desktop"));
  // The new entry declares ed2k too, yet declaring a type does not make it the default: just the
  // scheme that was set changes state.
  EXPECT_EQ(reply(third, 1), status("unassigned", nullptr));
}

// Debian's xdg-open, in a session it knows no desktop of, reads the Exec line
// itself and takes quotes literally: the path is written without them when
// nothing in it needs quoting, and the link reaches the program.
TEST_F(HandlerScenarioTest, XdgOpenWithoutAKnownDesktopStartsTheRegisteredProgram) {
  const stdfs::path program = root() / "opt" / "kestrune";
  const stdfs::path opened = root() / "opened.txt";
  // Writes its arguments one per line, so a link split at the space in its last part would show up
  // as two lines.
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened.string() + "'\n");
  stdfs::permissions(program, stdfs::perms(0755));
  // Replaces the awkward path from the constructor; it must be set before probe(), which hands
  // env_ to the new process.
  env_["APPIMAGE"] = program.string();
  auto run = probe({"set:magnet"});
  ASSERT_EQ(reply(run, 0), json({{"ok", nullptr}}));
  EXPECT_NE(read_file(managed_entry()).find("\nExec=" + program.string() + " %U\n"),
            std::string::npos)
      << read_file(managed_entry());

  const std::string link = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a b";
  auto env = env_;
  // xdg-open works out the desktop from several of these variables; one inherited from the machine
  // running the tests could send it to that desktop's own opener and past the Exec line. APPIMAGE
  // goes too, so that the entry alone leads to the program.
  for (const char* unset :
       {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
        "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "BROWSER", "APPIMAGE"}) {
    env[unset] = std::nullopt;
  }
  // xdg-open asks for the scheme's handler only in a graphical session; it
  // never connects to this display, which does not exist.
  env["DISPLAY"] = ":987";
  testing::SpawnedProcess xdg_open("/usr/bin/xdg-open", {link}, env);
  const auto status = xdg_open.wait(std::chrono::seconds(30));
  EXPECT_EQ(status, std::optional<int>(0)) << xdg_open.stderr_text();
  EXPECT_EQ(read_file(opened), link + "\n");
}

TEST_F(HandlerScenarioTest, OnlyACommandStartingThisExecutableCountsAsCurrent) {
  // Three handlers, one verdict each: /bin/true is another program; env would end up starting this
  // executable, but the command itself is env, so it counts as other; alias is a symlink that
  // resolves to the executable and counts as current.
  stdfs::create_symlink(executable_, root() / "alias");
  other_app(root() / "sysdata", "other.desktop", "/bin/true %u", "x-scheme-handler/magnet;");
  other_app(root() / "sysdata", "wrapper.desktop", "env \"" + (root() / "alias").string() + "\" %u",
            "x-scheme-handler/ed2k;");
  other_app(root() / "sysdata", "alias.desktop", "\"" + (root() / "alias").string() + "\" %u",
            "x-scheme-handler/thunder;");
  write_file(root() / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/magnet=other.desktop\n"
             "x-scheme-handler/ed2k=wrapper.desktop\nx-scheme-handler/thunder=alias.desktop\n");
  auto run = probe({"status:magnet", "status:ed2k", "status:thunder"});
  EXPECT_EQ(reply(run, 0), status("other", "other.desktop"));
  EXPECT_EQ(reply(run, 1), status("other", "wrapper.desktop"));
  EXPECT_EQ(reply(run, 2), status("current", "alias.desktop"));
}

TEST_F(HandlerScenarioTest, AForeignKestruneEntryIsNeverOverwritten) {
  // A marker that is absent and one that says false are treated alike: the entry is somebody
  // else's.
  for (const char* marker : {"", "X-Kestrune-Managed=false\n"}) {
    SCOPED_TRACE(marker);
    const std::string foreign = std::string("[Desktop Entry]\nType=Application\nName=Theirs\n") +
                                "Exec=/bin/true %U\n" + marker;
    write_file(managed_entry(), foreign);
    auto run = probe({"set:magnet"});
    EXPECT_EQ(reply(run, 0), json({{"err",
                                    {{"Protocol", "desktop entry belongs to another executable: " +
                                                      managed_entry().string()}}}}));
    EXPECT_EQ(read_file(managed_entry()), foreign);
    // Ownership is checked before the associations are touched, so a refusal does not leave a
    // half-made registration.
    EXPECT_FALSE(stdfs::exists(root() / "config/mimeapps.list"));
  }

  // Ours from an earlier place of the program: rewritten whole.
  write_file(managed_entry(),
             "[Desktop Entry]\nType=Application\nName=Kestrune\nComment=old\n"
             "Exec=/bin/true %U\nX-Kestrune-Managed=true\n");
  auto run = probe({"set:magnet", "status:magnet"});
  EXPECT_EQ(reply(run, 0), json({{"ok", nullptr}}));
  const auto rewritten = read_file(managed_entry());
  EXPECT_NE(rewritten.find(exec_line() + "\n"), std::string::npos) << rewritten;
  EXPECT_EQ(rewritten.find("Comment"), std::string::npos) << rewritten;
}

TEST_F(HandlerScenarioTest, DesktopSpecificListsPutKestruneFirstAndKeepTheRest) {
  // A desktop name selects a list by its lowercase form, here gnome-mimeapps.list and
  // unity-mimeapps.list, and such a list takes precedence over the general mimeapps.list. Changing
  // the general one alone would leave other.desktop the default. The name with a dot and the empty
  // one at the end must not make the change fail.
  env_["XDG_CURRENT_DESKTOP"] = "GNOME:Unity:bad.name:";
  other_app(root() / "sysdata", "other.desktop", "/bin/true %u",
            "x-scheme-handler/magnet;x-scheme-handler/ed2k;");
  const std::string gnome =
      "# the user's choices\n[Default Applications]\n"
      "x-scheme-handler/magnet=other.desktop;\nx-scheme-handler/ed2k=other.desktop;\n\n"
      "[Notes]\nLabel=Choices\nLabel[de]=Auswahl\n";
  write_file(root() / "config/gnome-mimeapps.list", gnome);
  // Already has Kestrune first, so there is nothing to change and the file must stay identical
  // byte for byte.
  const std::string unity = "[Default Applications]\nx-scheme-handler/magnet=Kestrune.desktop;\n";
  write_file(root() / "config/unity-mimeapps.list", unity);

  auto run = probe({"set:magnet", "status:magnet", "status:ed2k"});
  EXPECT_EQ(reply(run, 0), json({{"ok", nullptr}}));
  EXPECT_EQ(reply(run, 1), status("current", "Kestrune.desktop"));
  EXPECT_EQ(reply(run, 2), status("other", "other.desktop"));
  const auto rewritten = read_file(root() / "config/gnome-mimeapps.list");
  // Kestrune is put in front and the former choice stays behind it as the next candidate.
  EXPECT_NE(rewritten.find("x-scheme-handler/magnet=Kestrune.desktop;other.desktop;\n"),
            std::string::npos)
      << rewritten;
  // A comment, an association for another scheme and a localised key are easily lost when a key
  // file is parsed and written back, so the three are checked one by one.
  for (const char* kept : {"# the user's choices\n", "x-scheme-handler/ed2k=other.desktop;\n",
                           "Label[de]=Auswahl\n"}) {
    EXPECT_NE(rewritten.find(kept), std::string::npos) << kept << " in " << rewritten;
  }
  EXPECT_EQ(read_file(root() / "config/unity-mimeapps.list"), unity);
  const auto info = messages(run, "info");
  EXPECT_EQ(std::count(info.begin(), info.end(),
                       "protocol:override-updated mime=x-scheme-handler/magnet path=" +
                           (root() / "config/gnome-mimeapps.list").string()),
            1);
}

TEST_F(HandlerScenarioTest, TheStartupRepairClaimsKestruneLinksAndNothingElse) {
  // Declares the five types, but the list below assigns four: thunder is left out, so its handler
  // is reported as null.
  other_app(root() / "sysdata", "other.desktop", "/bin/true %u", std::string(kMimeTypes));
  write_file(root() / "config/mimeapps.list",
             "[Default Applications]\napplication/x-bittorrent=other.desktop\n"
             "x-scheme-handler/magnet=other.desktop\nx-scheme-handler/ed2k=other.desktop\n"
             "x-scheme-handler/kestrune=other.desktop\n");

  auto repair = probe({"check", "report"});
  EXPECT_EQ(messages(repair, "warn"), std::vector<std::string>{});
  const auto info = messages(repair, "info");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "protocol:activation-repaired");
  const auto protocols = reply(repair, 1)["ok"]["protocols"];
  // Just the last row moves to Kestrune. The other kinds of link are the user's choice, so the
  // repair must leave them with other.desktop or unassigned.
  const json expected = json::array({
      {{"handler", "other.desktop"}, {"is_default", false}, {"scheme", ".torrent"}},
      {{"handler", "other.desktop"}, {"is_default", false}, {"scheme", "magnet"}},
      {{"handler", "other.desktop"}, {"is_default", false}, {"scheme", "ed2k"}},
      {{"handler", nullptr}, {"is_default", false}, {"scheme", "thunder"}},
      {{"handler", "Kestrune.desktop"}, {"is_default", true}, {"scheme", "kestrune"}},
  });
  EXPECT_EQ(protocols, expected);

  // Already ours: nothing is written and nothing is said at info level.
  const auto entry_before = stdfs::last_write_time(managed_entry());
  const auto list_before = read_file(root() / "config/mimeapps.list");
  auto again = probe({"check"});
  EXPECT_EQ(messages(again, "info"), std::vector<std::string>{});
  EXPECT_EQ(messages(again, "warn"), std::vector<std::string>{});
  EXPECT_EQ(stdfs::last_write_time(managed_entry()), entry_before);
  EXPECT_EQ(read_file(root() / "config/mimeapps.list"), list_before);
}

TEST_F(HandlerScenarioTest, APoisonedLockIsReportedAndRefusesRegistration) {
  // The poison step has reply 0, so the status is reply 1 and the attempt to register reply 2. The
  // status reports the failure inside an ok reply, with a "Protocol error: " prefix, while
  // set:magnet returns err with the bare text.
  auto run = probe({"poison", "status:magnet", "set:magnet"});
  EXPECT_EQ(reply(run, 1),
            json({{"ok",
                   {{"state", "error"},
                    {"handler", nullptr},
                    {"error", "Protocol error: poisoned lock: another task failed inside"},
                    {"canChange", true}}}}));
  EXPECT_EQ(reply(run, 2),
            json({{"err", {{"Protocol", "poisoned lock: another task failed inside"}}}}));
  EXPECT_FALSE(stdfs::exists(managed_entry()));
}

}  // namespace
}  // namespace kestrune::commands::handlers_integration_test
