// The executable side of handler registration, which needs no desktop: the
// Exec value of awkward paths, what counts as starting this program, and the
// prepared executable of a symbolic link.

#include "services/associations/registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fixtures.h"

namespace kestrune::associations::registration_test {
namespace {

namespace stdfs = std::filesystem;

// Supplies real files, because the functions under test resolve paths on disk and compare where
// they lead.
class HandlerRegistrationTest : public testing::SandboxTest {
 protected:
  // An executable file at `name` inside the sandbox; its canonical path.
  std::string program(const std::string& name) {
    const auto path = tmp_.path() / name;
    testing::write_file(path, "#!/bin/sh\n");
    stdfs::permissions(path, stdfs::perms(0755));
    // Resolves links in the sandbox path too; otherwise the comparisons would fail on a system
    // whose temporary directory is reached through a link.
    return stdfs::canonical(path).string();
  }
};

// Blanks, quotes, $, backslash, backtick, ~ and parentheses force double quotes, and within them
// only the double quote, $, backslash and backtick gain a backslash. A percent sign is doubled but
// needs no quotes: /opt/100%/k%U becomes /opt/100%%/k%%U. The closing %U is a field code, so it
// stays single and outside the quotes.
TEST(ExecValueTest, QuotesThePathAsOneArgumentOnlyWhenItMustBe) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/kestrune/kestrune", "/opt/kestrune/kestrune %U"},
      {"/opt/k-1.2_x+y@z=w,v/kestrune", "/opt/k-1.2_x+y@z=w,v/kestrune %U"},
      {"/opt/My Apps/kestrune", R"("/opt/My Apps/kestrune" %U)"},
      {R"(/opt/a"b)", R"("/opt/a\"b" %U)"},
      {"/opt/$HOME/k", R"("/opt/\$HOME/k" %U)"},
      {R"(/opt/back\slash)", R"("/opt/back\\slash" %U)"},
      {"/opt/`id`", R"("/opt/\`id\`" %U)"},
      {"/opt/100%/k%U", "/opt/100%%/k%%U %U"},
      {"/opt/ünï/k", "/opt/ünï/k %U"},
      {"/opt/it's/k", R"("/opt/it's/k" %U)"},
      {"/opt/~k/(x)", R"x("/opt/~k/(x)" %U)x"},
  };
  for (const auto& [path, exec] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(desktop_exec_value(path), exec);
  }
}

// A round trip: what desktop_exec_value() escapes, command_line_runs_executable() must undo. For
// instance per%cent is written as per%%cent and has to be read back as per%cent, or the program
// would not recognise its own entry.
TEST_F(HandlerRegistrationTest, AnExecValueOfOursStartsTheSameProgramEvenWithAwkwardCharacters) {
  for (const char* name : {"plain", "with blank", "quote\"d", "dollar$x", "back\\slash",
                           "back`quote`", "per%cent", "it's"}) {
    SCOPED_TRACE(name);
    const auto canonical = program(name);
    EXPECT_TRUE(command_line_runs_executable(desktop_exec_value(canonical), canonical));
  }
}

TEST_F(HandlerRegistrationTest, OnlyTheFirstArgumentResolvedToThisFileCounts) {
  const auto canonical = program("bin/kestrune");
  stdfs::create_symlink(tmp_.path() / "bin/kestrune", tmp_.path() / "alias");
  program("bin/other");
  const std::string dir = tmp_.path().string();
  struct Case {
    std::string command_line;
    bool runs;
  };
  // The first argument is compared by the file it leads to, so a path with ".." and a quoted
  // symbolic link both match. A missing file, an unclosed quote and a blank line give plain false.
  // The unquoted rows need a sandbox path without characters that call for quoting.
  const Case cases[] = {
      {canonical + " %U", true},
      {dir + "/bin/../bin/kestrune %u", true},
      {"\"" + dir + "/alias\" %U", true},
      {"env " + canonical + " %U", false},  // a wrapper in front
      {dir + "/bin/other %U", false},
      {dir + "/bin/missing %U", false},
      {"\"" + canonical + " %U", false},  // does not parse
      {"", false},
      {"   ", false},
  };
  for (const auto& [line, runs] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(command_line_runs_executable(line, canonical), runs);
  }
}

TEST_F(HandlerRegistrationTest, ThePreparedExecutableIsTheLinksTarget) {
  const auto canonical = program("real dir/kestrune");
  stdfs::create_symlink(tmp_.path() / "real dir/kestrune", tmp_.path() / "link");
  // The link's own name vanishes from the result: both fields name the target, and exec_value is
  // quoted because "real dir" contains a blank.
  auto prepared = resolve_app_executable(tmp_.path() / "link");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
  EXPECT_EQ(prepared->canonical_path, canonical);
  EXPECT_EQ(prepared->exec_value, "\"" + canonical + "\" %U");

  auto missing = resolve_app_executable(tmp_.path() / "gone");
  ASSERT_FALSE(missing.has_value());
  // The whole text is compared, so the prefix, the system's wording and the error number are all
  // fixed by this test.
  EXPECT_EQ(missing.error(), AppError::protocol("resolve application executable: No such file or "
                                                "directory (os error 2)"));
  // A lone 0xE9 byte is é in Latin-1 but an incomplete sequence in UTF-8. The file does exist, so
  // the error comes from its encoding and not from a failed lookup.
  const auto latin1 = program("caf\xe9");
  auto not_utf8 = resolve_app_executable(latin1);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(), AppError::protocol("desktop entry: executable path is not UTF-8"));
}

// Matching is exact in case, leading dot and blanks: ".torrent" is accepted while "torrent" and
// "magnet " are not.
TEST(ProtocolNameTest, OnlyTheFiveExactNamesAreSupported) {
  for (const char* name : {".torrent", "magnet", "ed2k", "thunder", "kestrune"}) {
    EXPECT_TRUE(is_supported_protocol(name)) << name;
  }
  for (const char* name : {"Magnet", "torrent", "ftp", "", "magnet "}) {
    EXPECT_FALSE(is_supported_protocol(name)) << name;
  }
  // The file type has a MIME type of its own, whereas a link scheme is appended to
  // x-scheme-handler/.
  EXPECT_EQ(protocol_mime_type(".torrent"), "application/x-bittorrent");
  EXPECT_EQ(protocol_mime_type("ed2k"), "x-scheme-handler/ed2k");
}

}  // namespace
}  // namespace kestrune::associations::registration_test
