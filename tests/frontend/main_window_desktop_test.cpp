// The main window as a user drives it, in the real WebKitGTK window under a
// private X display, with the real engine (vantoro over aria2c) downloading
// from the local test server: adding, live rows, pause and resume by
// keyboard, failure reasons, the details pane, the add dialog's checks, the
// virtual list with 10,000 rows, and the smallest window size. Screenshots of
// the main window, the details pane and the add dialog are saved as
// artefacts.

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frontend/page_fixture.h"
#include "services/http_api/http_test_client.h"
#include "support/free_port.h"
#include "support/http_server.h"
#include "support/spawned_process.h"

namespace kestrune::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A two-file torrent of our own making ("album": a.bin 64 KiB, b.bin 32 KiB,
// 16 KiB pieces): its info dictionary and the files' bytes.
struct TestTorrent {
  std::string info;
  std::string a, b;
  // Gives the SHA-1 of the bencoded info dictionary as 40 lower-case hex digits, the form a magnet
  // link carries after "urn:btih:". The hash covers the exact bytes of `info`, so a change to a
  // length, a name or the piece size gives the torrent another identity.
  [[nodiscard]] std::string info_hash_hex() const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(info.data(), info.size(), md, &len, EVP_sha1(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High half of the byte first: 0x3c gives '3' and then 'c'. Each byte yields exactly two
      // digits, leading zeros included.
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }
};

// Builds the torrent in memory. The piece hashes run over both files joined end to end, 96 KiB in
// all, so there are six pieces and 120 bytes of SHA-1. a.bin fills exactly the first four pieces
// and b.bin the last two. Keep the sizes multiples of the piece size: a piece shared by both files
// would make a download of one fetch bytes of the other.
TestTorrent make_torrent() {
  TestTorrent t;
  t.a.assign(64 * 1024, '\0');
  t.b.assign(32 * 1024, '\0');
  // The moduli are prime and do not divide the piece size, so the pattern starts at a different
  // point in each piece and no two pieces of a file hold the same bytes.
  for (std::size_t i = 0; i < t.a.size(); ++i) t.a[i] = static_cast<char>(i * 7 % 251);
  for (std::size_t i = 0; i < t.b.size(); ++i) t.b[i] = static_cast<char>(i * 13 % 241);
  const std::string all = t.a + t.b;
  constexpr std::size_t kPiece = 16 * 1024;
  std::string pieces;
  // `substr` shortens the last chunk if the data runs out, so the loop would also hash a final
  // partial piece correctly. With 96 KiB every chunk is a full one.
  for (std::size_t at = 0; at < all.size(); at += kPiece) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const auto chunk = std::string_view(all).substr(at, kPiece);
    EVP_Digest(chunk.data(), chunk.size(), md, &len, EVP_sha1(), nullptr);
    pieces.append(reinterpret_cast<const char*>(md), len);
  }
  // Bencoded, keys in sorted order.
  t.info = "d5:filesld6:lengthi" + std::to_string(t.a.size()) + "e4:pathl5:a.binee" + "d6:lengthi" +
           std::to_string(t.b.size()) + "e4:pathl5:b.bineee" + "4:name5:album12:piece lengthi" +
           std::to_string(kPiece) + "e6:pieces" + std::to_string(pieces.size()) + ":" + pieces +
           "e";
  return t;
}

// Creates missing parent directories first, since an output stream does not. The stream is a
// temporary, so it is flushed and closed by the end of the statement and another process can read
// the file once this returns.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The helpers act on and read the window through scripts run in the page, and hand the results
// back as JSON. They see only the row elements present in the document, so a row scrolled out of a
// long list is not found by them.
class MainWindowTest : public PageTest {
 protected:
  // Adds `text` through the add dialog as a user does: Ctrl+N, type, Add.
  void add_through_dialog(const std::string& text) {
    (void)page("document.getElementById('task-list').focus(); return true;");
    // The list takes the focus first, so the shortcut is not typed into whichever text field had
    // it before.
    press("n", true);
    ASSERT_TRUE(wait_page("document.getElementById('add-dialog').open", 10s));
    // Dumping the text as JSON makes it a valid JavaScript string literal, with quotes and line
    // breaks escaped, so several links separated by "\n" arrive as several lines. A value set from
    // script fires no event of its own, hence the `input` event sent by hand before the click.
    ASSERT_TRUE(
        page("const f = document.getElementById('add-url'); f.value = " + json(text).dump() +
             "; f.dispatchEvent(new Event('input')); "
             "document.getElementById('add-submit').click(); return true;"));
  }

  // The row of the task whose name is `name`, as {gid, state, status, text, sub}.
  json row_named(const std::string& name) {
    // The name must match in full, and the first match in document order wins. Without a match the
    // script returns null, and `value_or` turns a failed script into null too, so callers can poll
    // this without treating "not there yet" as an error.
    return page(R"(for (const r of document.querySelectorAll('#task-rows .row')) {
        if (r.querySelector('.name-text').textContent === )" +
                json(name).dump() + R"() return {gid: r.dataset.gid, state: r.dataset.state,
          status: r.dataset.status, text: r.textContent, sub: r.querySelector('.sub').textContent,
          stateCell: r.querySelector('.c-state').textContent};
      } return null;)")
        .value_or(nullptr);
  }

  // The rows in the order they are shown, as {name, state, gid, selected}.
  json rows_in_order() {
    // Sorts by position on screen, because the order of the elements in the document need not be
    // the order the user sees.
    return page(R"(return [...document.querySelectorAll('#task-rows .row')]
        .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
        .map((r) => ({name: r.querySelector('.name-text').textContent, state: r.dataset.state,
                      gid: r.dataset.gid, selected: r.classList.contains('selected')}));)")
        .value_or(nullptr);
  }

  // One member of each of `rows`, in order.
  static json each(const json& rows, const std::string& key) {
    // For rows [{"state":"done"},{"state":"paused"}] and key "state" the result is
    // ["done","paused"]. Each row must have the key, as a const JSON object cannot add a missing
    // one.
    json out = json::array();
    for (const auto& r : rows) out.push_back(r[key]);
    return out;
  }

  // Polls until the named row shows `state`. `row` is overwritten on each try and keeps the last
  // reading after a timeout, so a failure message can print what was there instead, or null for no
  // row. A state that passes between two polls is missed, which is why tests that wait for
  // "downloading" slow the server down.
  bool wait_row(const std::string& name, const std::string& state, json* row,
                std::chrono::milliseconds timeout = 60s) {
    return pump_until(
        [&] {
          *row = row_named(name);
          // The type is checked first because indexing a null JSON value by key would quietly turn
          // it into an object.
          return row->is_object() && (*row)["state"] == state;
        },
        timeout);
  }
};

// Follows one download from the add dialog to the finished file, and checks that the row's
// element, its selection and the list's focus all outlive the updates on the way.
TEST_F(MainWindowTest, AddsFromTheLocalServerAndTheRowCompletesWithoutRebuildingRows) {
  HttpServer server;
  std::string body(512 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  // 512 KiB at 160 KiB/s takes a little over three seconds, long enough for the row to be seen
  // downloading and marked before it finishes.
  server.serve_bytes("/e2e.bin", body, {.bytes_per_second = 160 * 1024});
  ASSERT_TRUE(wait_ready());
  // Before anything runs: no false error in the status bar.
  EXPECT_EQ(page("return document.getElementById('status').textContent;").value_or(nullptr), "");

  add_through_dialog(server.url("/e2e.bin"));
  json row;
  ASSERT_TRUE(wait_row("e2e.bin", "downloading", &row, 30s)) << row.dump();
  // The row keeps its element while it updates: mark it and select it, then
  // watch it finish.
  ASSERT_TRUE(page(R"(const r = document.querySelector('#task-rows .row');
    r.__marked = true; r.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}));
    return document.activeElement.id;)")
                  .value_or(nullptr) == "task-list");
  // The row was marked with a property set on the element itself, which appears in no markup. An
  // element built anew for the same task would lack it.
  ASSERT_TRUE(wait_row("e2e.bin", "done", &row)) << row.dump();
  EXPECT_NE(row["text"].get<std::string>().find("100%"), std::string::npos) << row.dump();
  EXPECT_NE(row["stateCell"].get<std::string>().find("Done"), std::string::npos) << row.dump();
  // `same` is false if the element was replaced at some point since it was marked. The doubled
  // braces build a JSON object, and the outer parentheses keep its commas from splitting the
  // macro's arguments.
  EXPECT_EQ(page(R"(const r = document.querySelector('#task-rows .row');
    return {same: r.__marked === true, selected: r.classList.contains('selected'),
            focus: document.activeElement.id};)")
                .value_or(nullptr),
            (json{{"same", true}, {"selected", true}, {"focus", "task-list"}}));
  // Compares the whole content, since a row showing 100% does not prove that the right bytes were
  // written.
  EXPECT_EQ(testing::read_file(downloads() / "e2e.bin"), body);
  // The filters count it as finished, and the dialog left nothing behind.
  EXPECT_EQ(page("return document.querySelector('[data-filter=finished] .count').textContent;")
                .value_or(nullptr),
            "1");
  EXPECT_EQ(page("return document.getElementById('add-url').value;").value_or(nullptr), "");
  // The path may be empty when no picture was taken. That is tested first because `file_size`
  // throws for a path that does not exist.
  const auto shot = screenshot("main-window");
  EXPECT_TRUE(shot.empty() || std::filesystem::file_size(shot) > 1000);
}

// Links added at once are listed in the order they were given, whichever of
// them the engine starts, whichever wait and whichever finish or fail at once.
TEST_F(MainWindowTest, LinksAddedTogetherAreListedInTheOrderGiven) {
  HttpServer server;
  std::string links;
  std::vector<std::string> names;
  // Each numbered file needs about 16 seconds at 16 KiB/s, so these downloads are still running or
  // waiting while the order is read.
  for (int i = 1; i <= 12; ++i) {
    names.push_back("order-" + std::to_string(i) + ".bin");
    server.serve_bytes("/" + names.back(), std::string(256 * 1024, 'o'),
                       {.bytes_per_second = 16 * 1024});
    // Puts one link that finishes almost at once and one that fails between the slow ones. The
    // list becomes order-1, order-2, order-quick, order-missing, order-3 and so on up to order-12:
    // 14 names.
    if (i == 2) {
      names.push_back("order-quick.bin");
      server.serve_bytes("/" + names.back(), std::string(64, 'q'));
      names.push_back("order-missing.bin");
      server.serve_status("/" + names.back(), 404);
    }
  }
  for (const auto& name : names) links += server.url("/" + name) + "\n";
  ASSERT_TRUE(wait_ready());
  add_through_dialog(links);
  json shown;
  // Succeeds on the number of rows alone and leaves their names in `shown`. The order is compared
  // separately, so a wrong order is reported as a difference between two lists and not as a
  // timeout.
  const auto listed = [&] {
    const json rows = rows_in_order();
    if (!rows.is_array()) return false;
    shown = each(rows, "name");
    return shown.size() == names.size();
  };
  ASSERT_TRUE(pump_until(listed, 30s)) << shown.dump();
  EXPECT_EQ(shown, json(names));
  // The status bar names the failure, however early it came, rather than
  // "Added 14 downloads.".
  json status;
  EXPECT_TRUE(wait_page(
      "document.getElementById('status').textContent.startsWith('“order-missing.bin” failed')", 10s,
      &status))
      << page("return document.getElementById('status').textContent;").value_or(nullptr).dump();
  // Still so once the engine has started some and the list was read whole again.
  json row;
  ASSERT_TRUE(wait_row(names.front(), "downloading", &row, 30s)) << row.dump();
  // Keeps the window's events running during the wait, so that the list goes on refreshing.
  pump_for(2500ms);
  // Called for its side effect as well: it reads the rows again, and without it the comparison
  // below would use the names from before the wait.
  ASSERT_TRUE(listed()) << shown.dump();
  EXPECT_EQ(shown, json(names));
}

// Drives one slow download with the keyboard alone and checks that the refreshes between the key
// presses do not take the focus away from the list.
TEST_F(MainWindowTest, PausesAndResumesByKeyboard) {
  HttpServer server;
  // 4 MiB at 64 KiB/s lasts about 64 seconds, so the file does not finish between the pause and
  // the resume.
  server.serve_bytes("/slow.bin", std::string(4 * 1024 * 1024, 'k'),
                     {.bytes_per_second = 64 * 1024});
  ASSERT_TRUE(wait_ready());
  add_through_dialog(server.url("/slow.bin"));
  json row;
  ASSERT_TRUE(wait_row("slow.bin", "downloading", &row, 30s)) << row.dump();

  // Arrow down selects the first row; Space pauses it, Space again resumes it.
  (void)page("document.getElementById('task-list').focus(); return true;");
  press("ArrowDown");
  // Space acts on the selected row, so the test waits until the arrow key has taken effect before
  // pressing it.
  ASSERT_TRUE(wait_page("!!document.querySelector('#task-rows .row.selected.cursor')", 5s));
  press(" ");
  ASSERT_TRUE(wait_row("slow.bin", "paused", &row, 15s)) << row.dump();
  // With a paused row selected the resume button must be usable. A failed script gives null here,
  // which equals neither true nor false and so fails the check.
  EXPECT_EQ(page("return document.getElementById('btn-resume').disabled;").value_or(nullptr),
            false);
  press(" ");
  ASSERT_TRUE(wait_row("slow.bin", "downloading", &row, 15s)) << row.dump();
  // The focus stayed on the list through the refreshes.
  EXPECT_EQ(page("return document.activeElement.id;").value_or(nullptr), "task-list");
}

// Follows one 404 through the places where the user meets it: the line under the name, the status
// bar, the details pane, and the context menu that offers the way on.
TEST_F(MainWindowTest, AFailedDownloadShowsItsReasonInTheRowAndTheDetails) {
  HttpServer server;
  server.serve_status("/missing.bin", 404);
  ASSERT_TRUE(wait_ready());
  add_through_dialog(server.url("/missing.bin"));
  json row;
  ASSERT_TRUE(wait_row("missing.bin", "failed", &row, 30s)) << row.dump();
  EXPECT_NE(row["sub"].get<std::string>().find("not found"), std::string::npos) << row.dump();
  // `text` is the content of the whole row, so this covers each of its cells.
  EXPECT_EQ(row["text"].get<std::string>().find("error"), std::string::npos)
      << "no raw engine word: " << row.dump();
  // The status bar names the failure instead of keeping "Added 1 download.".
  json status;
  ASSERT_TRUE(wait_page(
      "document.getElementById('status').textContent.startsWith('“missing.bin” failed') && "
      "document.getElementById('status').classList.contains('error')",
      10s, &status));

  // Enter opens the details pane with the reason.
  (void)page("document.getElementById('task-list').focus(); return true;");
  press("ArrowDown");
  press("Enter");
  json reason;
  // Until the pane holds an error entry, `?.` gives undefined, which counts as not yet true, and
  // the wait goes on. Once there is text, that text itself is stored in `reason`.
  ASSERT_TRUE(
      wait_page("document.querySelector('#details-body dd.error')?.textContent", 10s, &reason))
      << reason.dump();
  EXPECT_NE(reason.get<std::string>().find("not found on the server"), std::string::npos)
      << reason.dump();
  screenshot("details-pane");

  // The row's own menu offers Retry and Remove, and the web view's menu is gone.
  EXPECT_EQ(page(R"(const r = document.querySelector('#task-rows .row');
    const e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 60, clientY: 120});
    r.dispatchEvent(e);
    const items = [...document.querySelectorAll('#context-menu .menu-item')].map((b) => b.dataset.action);
    // "Show in folder" is offered exactly when this build has the command.
    const absent = await window.__KESTRUNE__.invoke('show_item_in_dir', {}).then(() => false,
        (err) => typeof err === 'string' && /not found/.test(err));
    return {prevented: e.defaultPrevented, hasRetry: items.includes('retry'), hasRemove: items.includes('remove'),
            folderMatchesBuild: items.includes('openFolder') === !absent};)")
                .value_or(nullptr),
            (json{{"prevented", true},
                  {"hasRetry", true},
                  {"hasRemove", true},
                  {"folderMatchesBuild", true}}));
}

// Retry puts the new download where the failed one was, still selected and
// in the details pane.
TEST_F(MainWindowTest, ARetriedDownloadKeepsItsPlaceAndTheSelection) {
  HttpServer server;
  server.serve_status("/flaky.bin", 404);
  server.serve_bytes("/later.bin", std::string(4096, 'l'));
  ASSERT_TRUE(wait_ready());
  add_through_dialog(server.url("/flaky.bin"));
  // Keeps the failed row as it was, because its gid is needed to click the row and later to show
  // that the retry made a new task.
  json failed;
  ASSERT_TRUE(wait_row("flaky.bin", "failed", &failed, 30s)) << failed.dump();
  // A second download is listed after the failed one, so the place of the retried row can be told:
  // first if it was kept, last if it was simply added again.
  add_through_dialog(server.url("/later.bin"));
  json row;
  ASSERT_TRUE(wait_row("later.bin", "done", &row, 30s)) << row.dump();
  // The same address now answers with a body. This must come after the first attempt was seen to
  // fail and before Retry is chosen.
  server.serve_bytes("/flaky.bin", std::string(4096, 'f'));

  // Finds the row by its element id, "row-" followed by the gid. Dumping the gid as JSON supplies
  // the quotes the script needs.
  ASSERT_TRUE(page("const r = document.getElementById('row-' + " + json(failed["gid"]).dump() +
                   "); r.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}));"
                   "return true;"));
  press("Enter");
  ASSERT_TRUE(
      wait_page("document.querySelector('#details-body')?.textContent.includes('flaky.bin')", 10s));
  ASSERT_TRUE(page(R"(const r = document.querySelector('#task-rows .row.selected');
    r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 60, clientY: 90}));
    document.querySelector('#context-menu .menu-item[data-action=retry]').click();
    return true;)"));
  // Read until both rows are done; the failed row is never listed beside its
  // successor meanwhile.
  json rows;
  // Remembers across all polls whether more than two rows were ever seen. Looking only at the
  // final list would miss a failed row that stood beside its successor for a moment.
  bool both = false;
  ASSERT_TRUE(pump_until(
      [&] {
        rows = rows_in_order();
        if (!rows.is_array()) return false;
        if (rows.size() > 2) both = true;
        // A braced pair of plain strings becomes the JSON array ["done","done"], not a key with
        // its value, so this asks for exactly two rows, both done.
        return each(rows, "state") == json{"done", "done"};
      },
      30s))
      << rows.dump();
  EXPECT_FALSE(both);
  // Both rows are done already, so a short limit is enough. The call is there to fill `row` with
  // the retried task, whose gid the checks below use.
  ASSERT_TRUE(wait_row("flaky.bin", "done", &row, 1s)) << row.dump();
  EXPECT_NE(row["gid"], failed["gid"]);
  EXPECT_EQ(each(rows, "name"), (json{"flaky.bin", "later.bin"})) << rows.dump();
  // Collects the gid of each selected row, so the comparison fails if the selection was lost, if
  // it stayed with the old gid, or if a second row is selected too.
  json selected = json::array();
  for (const auto& r : rows) {
    if (r["selected"].get<bool>()) selected.push_back(r["gid"]);
  }
  EXPECT_EQ(selected, json::array({row["gid"]})) << rows.dump();
  EXPECT_EQ(
      page("return document.querySelector('#details-body').textContent.includes('flaky.bin');")
          .value_or(nullptr),
      true);
}

TEST_F(MainWindowTest, TheAddDialogRefusesWhatIsNotALinkBeforeSendingAnything) {
  ASSERT_TRUE(wait_ready());
  add_through_dialog("http://127.0.0.1:9/ok.bin\nnot a link\nmagnet:?dn=no-hash");
  json problems;
  ASSERT_TRUE(
      wait_page("document.getElementById('add-problems').hidden === false && "
                "[...document.querySelectorAll('#add-problems li')].map((l) => l.textContent)",
                5s, &problems));
  // Stops here on a wrong count, because the lines below index the first two entries.
  ASSERT_EQ(problems.size(), 2u) << problems.dump();
  EXPECT_NE(problems[0].get<std::string>().find("Line 2"), std::string::npos) << problems.dump();
  EXPECT_NE(problems[1].get<std::string>().find("no info hash"), std::string::npos)
      << problems.dump();
  EXPECT_EQ(page("return document.getElementById('add-dialog').open;").value_or(nullptr), true);
  screenshot("add-dialog");
  // Nothing reached the engine.
  EXPECT_EQ(page("return (await window.__KESTRUNE__.invoke('aria2_fetch_task_list', {type: "
                 "'all'})).length;")
                .value_or(nullptr),
            0);
}

// Takes one file through its whole life: downloaded, recorded in the history, then removed
// together with its data, which must move to the desktop's trash and not be erased.
TEST_F(MainWindowTest, AFinishedDownloadReachesTheHistoryAndRemovingItWithItsFilesUsesTheTrash) {
  HttpServer server;
  server.serve_bytes("/keep.bin", std::string(64 * 1024, 'h'));
  ASSERT_TRUE(wait_ready());
  add_through_dialog(server.url("/keep.bin"));
  json row;
  ASSERT_TRUE(wait_row("keep.bin", "done", &row)) << row.dump();
  // Establishes that the file was there, so that its absence after the removal means something.
  ASSERT_TRUE(std::filesystem::exists(downloads() / "keep.bin"));

  (void)page("document.getElementById('nav-history').click(); return true;");
  json history;
  // The condition combines the page being shown with the text of the matching row. `find` gives
  // undefined while there is no such row, so the wait also covers the time until the record is
  // written.
  ASSERT_TRUE(
      wait_page("(window.__KESTRUNE_PAGE__.app.page === 'history' && "
                "[...document.querySelectorAll('#history-rows tr')].map((r) => "
                "r.textContent).find((t) => t.includes('keep.bin')))",
                20s, &history))
      << history.dump();
  EXPECT_NE(history.get<std::string>().find("Done"), std::string::npos) << history.dump();
  screenshot("history-page");

  // Back to the list: select the row, Delete, tick "also delete the files".
  (void)page(
      "document.querySelector('[data-filter=all]').click();"
      "document.getElementById('task-list').focus(); return true;");
  press("ArrowDown");
  press("Delete");
  ASSERT_TRUE(wait_page("document.getElementById('remove-dialog').open", 5s));
  (void)page(
      "document.getElementById('remove-files').checked = true;"
      "document.querySelector('#remove-dialog button[value=remove]').click(); return true;");
  ASSERT_TRUE(wait_page("document.querySelectorAll('#task-rows .row').length === 0", 20s));
  EXPECT_FALSE(std::filesystem::exists(downloads() / "keep.bin"));
  // The trash of the user's home lies under this directory, in Trash/files. The variable must be
  // set before it is used, since a path cannot be built from a null pointer.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(data_home) / "Trash" / "files" / "keep.bin"));
}

// Ten thousand rows: only those in view are in the document, scrolling to the
// end shows the last ones (the time to set them is reported).
TEST_F(MainWindowTest, TenThousandRowsRenderOnlyWhatIsInView) {
  ASSERT_TRUE(wait_ready());
  // Fills the page's own model directly, without the engine. A gid is the index in hex padded to
  // 16 digits, so 255 becomes "00000000000000ff". After the scroll, `render` is called by hand, so
  // the rows at the end are there without waiting for a scroll event.
  auto result = page(R"(
    const p = window.__KESTRUNE_PAGE__;
    const tasks = [];
    for (let i = 0; i < 10000; i++) {
      const gid = i.toString(16).padStart(16, '0');
      tasks.push({gid, status: i % 3 ? 'active' : 'paused', totalLength: '1000000', completedLength: String(i * 90),
                  downloadSpeed: String(i), uploadSpeed: '0', dir: '/d',
                  files: [{index: '1', path: `/d/file-${i}.bin`, length: '1000000', completedLength: '0', selected: 'true', uris: []}]});
    }
    const { rowModel } = await import('./js/tasks.mjs');
    const started = performance.now();
    p.app.tasks = new Map(tasks.map((t) => [t.gid, t]));
    p.app.models = tasks.map((t, i) => rowModel(t, i + 1));
    p.list.setModels(p.app.models);
    const first = performance.now() - started;
    const body = document.getElementById('task-list');
    body.scrollTop = body.scrollHeight;
    p.list.render();
    const rows = document.querySelectorAll('#task-rows .row');
    const names = [...rows].map((r) => r.querySelector('.name-text').textContent);
    // An update of all 10,000 keeps the row elements in view and changes their cells.
    const last = document.getElementById('row-' + (9999).toString(16).padStart(16, '0'));
    const before = last.querySelector('.pct').textContent;
    tasks[9999].completedLength = '1000000';
    tasks[9999].status = 'complete';
    p.app.models = tasks.map((t, i) => rowModel(t, i + 1));
    p.list.setModels(p.app.models);
    const after = document.getElementById('row-' + (9999).toString(16).padStart(16, '0'));
    return {rows: rows.length, last: names.includes('file-9999.bin'), ms: first,
            sameNode: after === last, progress: [before, after.querySelector('.pct').textContent]};)");
  ASSERT_TRUE(result) << result.error().text();
  // A generous bound on the rows of one window, far below 10,000. It fails as soon as the list
  // puts all of its rows into the document.
  EXPECT_LT((*result)["rows"].get<int>(), 80) << result->dump();
  EXPECT_TRUE((*result)["last"].get<bool>()) << result->dump();
  EXPECT_TRUE((*result)["sameNode"].get<bool>()) << result->dump();
  // The last task has 9999 * 90 = 899910 of 1000000 bytes, which is 89.99%. The cell must read
  // "89%", so the figure is cut and not rounded up, and 100% is kept for a finished file.
  EXPECT_EQ((*result)["progress"], json::array({"89%", "100%"})) << result->dump();
  // Reported, not judged: the speed figures live in bench/frontend_list_bench.mjs.
  std::cout << "10000 rows set in " << (*result)["ms"].get<double>() << " ms\n";
}

// The longest texts the figure columns can show fit them whole, under heads
// that line up with them, at the first width and at each width where columns
// collapse; only the name may be cut (its tooltip has it whole).
TEST_F(MainWindowTest, TheWidestFiguresFitTheirColumns) {
  ASSERT_TRUE(wait_ready());
  // Sets five tasks, one for each state, with figures close to the widest their units allow, such
  // as 1023.9 GiB. The dates alternate between this year and last year, both on 17 December at
  // 11:38. On that very day this year's date moves to November, so that it does not fall on today.
  const std::string fill = R"(
    const p = window.__KESTRUNE_PAGE__;
    const { rowModel } = await import('./js/tasks.mjs');
    const GiB = 2 ** 30;
    const now = new Date();
    const lastYear = new Date(now.getFullYear() - 1, 11, 17, 11, 38).getTime();
    const thisYear = new Date(now.getFullYear(), now.getMonth() === 11 && now.getDate() === 17 ? 10 : 11,
                              17, 11, 38).getTime();
    const task = (gid, status, done, extra = {}) => ({gid, status, totalLength: String(Math.round(1023.9 * GiB)),
      completedLength: String(Math.round(done * GiB)), downloadSpeed: '0', uploadSpeed: '0', dir: '/d',
      files: [{index: '1', path: `/d/${gid}.iso`, length: '1', completedLength: '0', selected: 'true', uris: []}],
      ...extra});
    // 82.3 GiB left at 1000.0 KiB/s: almost a day.
    const tasks = [task('0000000000000001', 'active', 941.6, {downloadSpeed: '1024000', uploadSpeed: '1024000'}),
                   task('0000000000000002', 'paused', 1023.8), task('0000000000000003', 'waiting', 0),
                   task('0000000000000004', 'error', 12.3, {errorCode: '3', errorMessage: 'Resource not found'}),
                   task('0000000000000005', 'complete', 1023.9)];
    p.app.tasks = new Map(tasks.map((t) => [t.gid, t]));
    p.app.models = tasks.map((t, i) => rowModel(t, i % 2 ? lastYear : thisYear));
    p.list.setModels(p.app.models);
    return true;)";
  // Collects a description of each cell whose content is wider than its box, so a failure names
  // the cell and both widths. Collapsed cells have no width and are skipped. A head is matched to
  // its cells by its second class name, so the order of the class names in the markup matters
  // here.
  const std::string measure = R"(
    const cut = [];
    for (const row of document.querySelectorAll('#task-rows .row')) {
      for (const cell of row.querySelectorAll('.cell:not(.c-name):not(.c-progress), .pct')) {
        if (cell.scrollWidth > cell.clientWidth + 0.5 && cell.clientWidth > 0)
          cut.push(`${cell.className} "${cell.textContent}" ${cell.scrollWidth} > ${cell.clientWidth}`);
      }
    }
    // Each head ends where its cells end.
    const first = document.querySelector('#task-rows .row');
    for (const head of document.querySelectorAll('.list-head .col')) {
      const cell = first.querySelector('.' + head.className.split(' ')[1]);
      const [h, c] = [head.getBoundingClientRect(), cell.getBoundingClientRect()];
      if (h.width > 0 && Math.abs(h.right - c.right) > 1) cut.push(`head ${head.className} ends at ${h.right}, cells at ${c.right}`);
    }
    const widths = first.querySelector('.c-name').clientWidth;
    return {cut, name: widths, text: document.querySelector('#task-rows .row .c-down').textContent +
                                      ' ' + document.querySelector('#task-rows .row .c-eta').textContent};)";
  ASSERT_TRUE(page(fill)) << "rows not set";
  // The rows are set once and then measured at each size. Only the first entry names `std::pair`;
  // the others take its type from it.
  for (const auto& [width, height] : {std::pair{1068, 680}, {1000, 680}, {760, 600}}) {
    resize(width, height);
    auto result = page(measure);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ((*result)["cut"], json::array()) << width << "px: " << result->dump();
    // The name column gives way to the figures, but must keep at least 120 pixels at each of these
    // widths.
    EXPECT_GE((*result)["name"].get<int>(), 120) << width << "px: " << result->dump();
    // 1024000 bytes per second is 1000.0 KiB/s, and 82.3 GiB at that speed takes about 86298
    // seconds, or 23 h 58 min. Only the start of the minutes is compared, which leaves room for
    // how the last digit is rounded.
    EXPECT_TRUE((*result)["text"].get<std::string>().starts_with("1000.0 KiB/s 23 h 5"))
        << result->dump();
  }
  screenshot("main-window-widest-figures");
}

// Shrinks the window around a finished download whose name is too long for it, and checks that
// nothing scrolls sideways and that the main controls stay inside the window.
TEST_F(MainWindowTest, TheSmallestWindowKeepsEveryControlReachable) {
  HttpServer server;
  server.serve_bytes("/a-rather-long-file-name-that-cannot-fit-in-a-small-window.iso",
                     std::string(48 * 1024, 's'));
  ASSERT_TRUE(wait_ready());
  add_through_dialog(server.url("/a-rather-long-file-name-that-cannot-fit-in-a-small-window.iso"));
  json row;
  ASSERT_TRUE(
      wait_row("a-rather-long-file-name-that-cannot-fit-in-a-small-window.iso", "done", &row))
      << row.dump();
  // The size changes only once the download is done, so the text under the name is final and can
  // be compared exactly.
  resize(373, 240);
  // The state moves under the name when the columns collapse; the full name
  // is in the tooltip.
  EXPECT_EQ(page("const r = document.querySelector('#task-rows .row');"
                 "return [getComputedStyle(r.querySelector('.sub')).display, "
                 "r.querySelector('.sub').textContent, r.querySelector('.c-name').title];")
                .value_or(nullptr),
            json::array({"block", "Done · 48.0 KiB / 48.0 KiB",
                         "a-rather-long-file-name-that-cannot-fit-in-a-small-window.iso"}));
  // A control counts as visible when it has an area and its right and bottom edges lie inside the
  // window. The one pixel of tolerance absorbs fractional layout positions. The list must also
  // keep more than 40 pixels of height.
  const auto layout = page(R"(
    const visible = (id) => { const r = document.getElementById(id).getBoundingClientRect();
      return r.width > 0 && r.height > 0 && r.right <= innerWidth + 1 && r.bottom <= innerHeight + 1; };
    return {overflowX: document.documentElement.scrollWidth > innerWidth,
            add: visible('btn-add'), search: visible('search'), engine: visible('engine-button'),
            status: visible('total-down'), list: document.getElementById('task-list').clientHeight > 40};)");
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(*layout, (json{{"overflowX", false},
                           {"add", true},
                           {"search", true},
                           {"engine", true},
                           {"status", true},
                           {"list", true}}));
  screenshot("main-window-373x240");
}

// Sends the program's own event for input from outside, in place of a browser, and checks that the
// prompt shows the offer, that no task exists before the answer, and that the name typed into the
// prompt is the one used.
TEST_F(MainWindowTest, ADownloadOfferedFromOutsideIsConfirmedBeforeItStarts) {
  HttpServer server;
  server.serve_bytes("/offered.bin", std::string(32 * 1024, 'o'));
  ASSERT_TRUE(wait_ready());
  // The inner `json::array` makes `inputs` a list that holds one object; the nested pairs within
  // it are that object's members.
  const json batch = {{"inputs", json::array({{{"requestId", nullptr},
                                               {"filenameSource", "browser"},
                                               {"url", server.url("/offered.bin")},
                                               {"filename", "offered.bin"}}})},
                      {"silent", false}};
  ASSERT_TRUE(app_->shell().emit("external-input-open", batch));
  json shown;
  ASSERT_TRUE(
      wait_page("document.getElementById('input-dialog').open && "
                "[document.getElementById('input-url').textContent, "
                "document.getElementById('input-name').value]",
                10s, &shown));
  // The address and the suggested name must arrive unchanged, as they are what the user decides
  // on.
  EXPECT_EQ(shown, json::array({server.url("/offered.bin"), "offered.bin"}));
  // Nothing started before the answer.
  EXPECT_EQ(page("return (await window.__KESTRUNE__.invoke('aria2_fetch_task_list', "
                 "{type: 'all'})).length;")
                .value_or(nullptr),
            0);
  (void)page(
      "document.getElementById('input-name').value = 'renamed.bin';"
      "document.querySelector('#input-dialog button[value=add]').click(); return true;");
  json row;
  ASSERT_TRUE(wait_row("renamed.bin", "done", &row, 30s)) << row.dump();
  // The new name must reach the disk and not only the row.
  EXPECT_TRUE(std::filesystem::exists(downloads() / "renamed.bin"));
}

// The browser hands over a download behind a login (POST /add, "confirm" by
// default); the user confirms it in the prompt without changing anything, and
// the engine fetches it with the browser's cookie, referer and user agent.
TEST_F(MainWindowTest, ABrowserDownloadConfirmedInThePromptKeepsTheBrowsersSession) {
  HttpServer server;
  const std::string body(40 * 1024, 's');
  const std::string page_url = server.url("/account");
  // Answers with the file only if all three headers match exactly. A header that was not sent
  // compares as an empty optional and so counts as a mismatch. With a 403 the row would never
  // reach "done", so the lost session shows up as a timeout there.
  server.handle("/statement.pdf", [&](const HttpRequestRecord& r) {
    const bool allowed = r.header("cookie") == std::optional<std::string>("sid=s3cret") &&
                         r.header("referer") == std::optional<std::string>(page_url) &&
                         r.header("user-agent") == std::optional<std::string>("Browser/1.0");
    return allowed ? HttpReply{200, {}, body} : HttpReply{403, {}, "log in first"};
  });
  ASSERT_TRUE(wait_ready());
  // The port is taken from the configuration the running program uses, and is read after the page
  // is ready so that the file has been written.
  const json config = json::parse(read_file(paths_.app_data_dir / "config.json"));
  const auto api_port = static_cast<std::uint16_t>(config["preferences"]["extensionApiPort"]);
  Reply offered;
  // The request is repeated because the API may not be listening yet when the page is ready. The
  // first 200 ends the loop.
  ASSERT_TRUE(pump_until(
      [&] {
        offered = http_call(api_port, "POST", "/add", {{"Content-Type", "application/json"}},
                            json{{"id", "ext-page-1"},
                                 {"url", server.url("/statement.pdf")},
                                 {"referer", page_url},
                                 {"cookie", "sid=s3cret"},
                                 {"userAgent", "Browser/1.0"},
                                 {"filename", "Statement: May.pdf"},
                                 {"filenameSource", "browser"}}
                                .dump());
        return offered.status == 200;
      },
      30s))
      << offered.status << " " << offered.body;
  EXPECT_EQ(offered.body, R"({"id":"ext-page-1","action":"needs-confirmation"})");
  ASSERT_TRUE(wait_page("document.getElementById('input-dialog').open", 20s));
  (void)page("document.querySelector('#input-dialog button[value=add]').click(); return true;");
  json row;
  // The colon in the offered name "Statement: May.pdf" becomes an underscore, both in the row and
  // on disk.
  ASSERT_TRUE(wait_row("Statement_ May.pdf", "done", &row, 30s)) << row.dump();
  EXPECT_EQ(read_file(downloads() / "Statement_ May.pdf"), body);
}

// A magnet link whose metadata comes from a local seeding aria2c (found
// through a one-answer tracker on the test server): the page asks which files
// to download, with their sizes, and only the chosen file arrives.
TEST_F(MainWindowTest, AMagnetsMetadataPromptsForTheFilesToDownload) {
  const auto torrent = make_torrent();
  const auto seed_dir = tmp_.path() / "seed";
  write_bytes(seed_dir / "album" / "a.bin", torrent.a);
  write_bytes(seed_dir / "album" / "b.bin", torrent.b);
  // The smallest torrent file that serves here: a dictionary with nothing but `info`. It names no
  // tracker, so the seeder is given one on its command line.
  write_bytes(tmp_.path() / "album.torrent", "d4:info" + torrent.info + "e");
  // The function gives 0 when it finds no port. The number is needed before the seeder starts,
  // because the tracker's answer must contain it.
  const auto seed_port = free_tcp_udp_port();
  ASSERT_NE(seed_port, 0);
  HttpServer tracker;
  // The tracker's whole answer in bencoding: an interval and one peer in the compact form of six
  // bytes, four for the address and two for the port.
  std::string peers = "d8:intervali60e5:peers6:";
  peers += std::string{'\x7f', '\x00', '\x00', '\x01'};
  // The port goes high byte first, as the compact form requires: 6881 is 0x1ae1 and becomes the
  // bytes 0x1a and 0xe1.
  peers += static_cast<char>(seed_port >> 8);
  peers += static_cast<char>(seed_port & 0xff);
  peers += "e";
  tracker.serve_bytes("/announce", peers);
  // The files are complete already; the integrity check hashes them, so aria2c starts as a seeder.
  // A seed ratio of 0.0 keeps it seeding without end, and `--stop-with-process` ends it with the
  // test process, even after a crash. DHT, local discovery and peer exchange are off, which leaves
  // the tracker as the way to be found.
  SpawnedProcess seeder(
      "/usr/bin/aria2c",
      {"--no-conf", "--quiet=true", "--dir=" + seed_dir.string(),
       "--listen-port=" + std::to_string(seed_port), "--enable-dht=false", "--enable-dht6=false",
       "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--seed-ratio=0.0",
       "--check-integrity=true", "--bt-tracker=" + tracker.url("/announce"),
       "--stop-with-process=" + std::to_string(::getpid()), "--log-level=warn",
       (tmp_.path() / "album.torrent").string()});

  ASSERT_TRUE(wait_ready());
  add_through_dialog("magnet:?xt=urn:btih:" + torrent.info_hash_hex() +
                     "&dn=album&tr=" + tracker.url("/announce"));
  json files;
  // The dialog can open only after the metadata has come from the seeder, hence the long limit.
  // Its error output is printed on failure because the cause may lie there.
  ASSERT_TRUE(
      wait_page("document.getElementById('select-dialog').open && "
                "[...document.querySelectorAll('#select-files .ft-row[data-path]')].map((r) => "
                "r.querySelector('.ft-text').textContent + ' ' + "
                "r.querySelector('.ft-size').textContent)",
                90s, &files))
      << files.dump() << seeder.stderr_text();
  // The folder has a row of its own, ahead of its files, with the sum of their sizes: 64 + 32 = 96
  // KiB.
  EXPECT_EQ(files, json::array({"album/ 96.0 KiB", "a.bin 64.0 KiB", "b.bin 32.0 KiB"}));
  screenshot("file-selection");
  (void)page(
      "document.querySelector('#select-files input[data-index=\"2\"]').click();"
      "document.getElementById('select-ok').click(); return true;");
  // The metadata task ("album" too) finishes first; the chosen file follows.
  const auto a_bin = downloads() / "album" / "a.bin";
  // The content is compared as well, since the file can exist before all of its pieces have
  // arrived.
  ASSERT_TRUE(pump_until(
      [&] { return std::filesystem::exists(a_bin) && testing::read_file(a_bin) == torrent.a; },
      60s))
      << seeder.stderr_text();
  // The box clicked above has index 2, which is b.bin, as the files are counted from one. It
  // starts out ticked, so the click leaves the file out.
  const auto b_bin = downloads() / "album" / "b.bin";
  // A file by that name is no failure in itself; only the complete content would show that it was
  // downloaded.
  EXPECT_FALSE(std::filesystem::exists(b_bin) && testing::read_file(b_bin) == torrent.b)
      << "the file left out was downloaded too";
  // One row: the finished metadata task is not shown beside its download.
  EXPECT_TRUE(wait_page("document.querySelectorAll('#task-rows .row').length === 1", 10s));
}

// A .torrent dropped on the window goes into the add dialog and is added
// (here paused, so no peer is needed); one named on the command line is read
// through the program when this build can, and otherwise is not offered.
TEST_F(MainWindowTest, TorrentsArriveByDropAndFromTheCommandLine) {
  const auto torrent = make_torrent();
  const std::string file = "d4:info" + torrent.info + "e";
  write_bytes(tmp_.path() / "cli.torrent", file);
  ASSERT_TRUE(wait_ready());

  std::string bytes = "[";
  // Writes the torrent as a JavaScript array of numbers. Reading the characters as unsigned keeps
  // bytes from 128 up from turning negative.
  for (unsigned char c : file) bytes += std::to_string(c) + ",";
  // Overwrites the comma after the last number: "[100,52," becomes "[100,52]". This relies on
  // `file` not being empty.
  bytes.back() = ']';
  ASSERT_TRUE(
      page("const dt = new DataTransfer();"
           "dt.items.add(new File([new Uint8Array(" +
           bytes +
           ")], 'album.torrent', {type: 'application/x-bittorrent'}));"
           "document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: "
           "true, cancelable: true})); return true;"));
  ASSERT_TRUE(
      wait_page("document.getElementById('add-dialog').open && "
                "document.getElementById('add-torrent-list').textContent === 'album.torrent'",
                10s));
  (void)page(
      "document.getElementById('add-paused').checked = true;"
      "document.getElementById('add-submit').click(); return true;");
  json row;
  // The row takes its name from the `name` entry inside the torrent.
  ASSERT_TRUE(wait_row("album", "paused", &row, 20s)) << row.dump();
  // Its files are offered as a magnet's are; "Later" leaves it paused.
  ASSERT_TRUE(
      wait_page("document.getElementById('select-dialog').open && "
                "document.querySelectorAll('#select-files .ft-row[data-path]').length === 3",
                20s));
  (void)page("document.querySelector('#select-dialog button[value=later]').click(); return true;");
  // The file selection must be closed before the next part, which looks at the add dialog again.
  ASSERT_TRUE(wait_page("!document.getElementById('select-dialog').open", 10s));

  // From the command line (a second launch or a deep link).
  const bool readable =
      page(
          "return await window.__KESTRUNE__.invoke('read_local_file', {}).then(() => true, "
          "(e) => !(typeof e === 'string' && /not found|not available/.test(e)));")
          .value_or(false) == true;
  // The event carries a plain file path in the same list that otherwise holds links.
  ASSERT_TRUE(app_->shell().emit(
      "deep-link-open",
      json{{"urls", json::array({(tmp_.path() / "cli.torrent").string()})}, {"silent", false}}));
  if (readable) {
    EXPECT_TRUE(
        wait_page("document.getElementById('add-dialog').open && "
                  "document.getElementById('add-torrent-list').textContent === "
                  "'cli.torrent'",
                  10s));
  } else {
    // In this branch the status bar must name the file. The condition ends in the text itself, so
    // `status` holds the message once it is there.
    json status;
    EXPECT_TRUE(
        wait_page("document.getElementById('status').textContent.includes('cli.torrent') && "
                  "document.getElementById('status').textContent",
                  10s, &status))
        << status.dump();
    EXPECT_EQ(page("return document.getElementById('add-dialog').open;").value_or(nullptr), false);
    // The path must not end up in the field for links either.
    EXPECT_EQ(page("return document.getElementById('add-url').value;").value_or(nullptr), "");
  }
}

// Switches the desktop's preference while the window is open and checks that the page changes
// colour without being reloaded by the test.
TEST_F(MainWindowTest, FollowsTheDesktopsDarkPreference) {
  ASSERT_TRUE(wait_ready());
  // Kept as an expression so that the light and the dark reading use exactly the same one.
  const std::string background = "getComputedStyle(document.body).backgroundColor";
  const auto light = page("return " + background + ";");
  ASSERT_TRUE(light);
  // The list of properties is variadic and must end with a null pointer.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  json dark;
  // The condition yields the background colour as soon as the page reports the dark scheme, so
  // `dark` holds the colour and not just true. If the preference does not reach the page in ten
  // seconds, the test is skipped, because the page's style is not what is missing then.
  if (!wait_page("matchMedia('(prefers-color-scheme: dark)').matches && " + background, 10s,
                 &dark)) {
    GTEST_SKIP() << "this WebKitGTK does not pass the dark preference to the page";
  }
  EXPECT_NE(dark, *light);
  // The exact dark background from the page's style; change the two together.
  EXPECT_EQ(dark, "rgb(26, 29, 34)");
  screenshot("main-window-dark");
}

}  // namespace
}  // namespace kestrune::testing
