// A torrent's files in the real window: the Files tab of the details pane and
// the file-choice dialog a .torrent opens, with folders as a tree, whole
// names beside their check boxes and the choice's Apply in view. Screenshots
// of both are saved as artefacts.

#include <string>
#include <vector>

#include "frontend/page_fixture.h"
#include "frontend/torrent_fixture.h"

namespace kestrune::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Five files, 105000 bytes in all, shaped to exercise the tree: long names that could be cut, one
// file outside the disc folders, and a Disc 2 that lists 10 before 2 so that sorting shows. Their
// order here also fixes the indexes in aria2's select-file option, which count from 1: Disc 1
// holds 1 and 2, Disc 2 holds 3 and 4, and cover.jpg is 5. Both tests compare against these
// numbers, so reordering the entries breaks them.
const std::vector<TorrentFile>& walk_album() {
  static const std::vector<TorrentFile> files = {
      {{"Disc 1", "01 - The Long Walk Through the Valley of Unfinished Songs.flac"}, 40000},
      {{"Disc 1", "02 - Interlude.flac"}, 20000},
      {{"Disc 2", "10 - A Closing Piece With a Rather Long Name Indeed.flac"}, 30000},
      {{"Disc 2", "2 - Opening.flac"}, 10000},
      {{"cover.jpg"}, 5000},
  };
  return files;
}

// Both tests read their tree through the same script, so the details pane and the dialog are held
// to the same layout rules.
class TorrentFilesTest : public PageTest {
 protected:
  // The tree's rows as {name, depth, size, hasBox, boxBesideName, whole}.
  json tree_rows(const std::string& container) {
    // The selector is dumped as JSON to become a quoted script literal. A box is beside its name
    // when it ends less than 30 pixels left of the text and its centre is within 12 pixels of the
    // centre of the text's first 20 pixels, so a wrapped name is judged by its first line. A name
    // is whole when it does not overflow its element, with one pixel allowed for rounding, and
    // ends inside the window. Indeterminate is asked before checked, which cannot express a mixed
    // folder.
    return page("return [...document.querySelectorAll(" +
                json(container + " .ft-row[data-path]").dump() +
                R"()].map((r) => {
          const text = r.querySelector('.ft-text');
          const box = r.querySelector('input[type=checkbox]');
          const tb = text.getBoundingClientRect();
          const bb = box ? box.getBoundingClientRect() : null;
          return {name: text.textContent, depth: Number(r.getAttribute('aria-level')) - 1,
                  size: r.querySelector('.ft-size').textContent,
                  checked: box ? (box.indeterminate ? 'some' : box.checked) : null,
                  beside: bb ? Math.abs((bb.top + bb.bottom) / 2 - (tb.top + Math.min(tb.bottom, tb.top + 20)) / 2) < 12 && tb.left - bb.right < 30 && tb.left >= bb.right : null,
                  whole: text.scrollWidth <= text.clientWidth + 1 && tb.right <= innerWidth};
        });)")
        .value_or(nullptr);
  }
};

TEST_F(TorrentFilesTest, TheFilesTabShowsATreeOfWholeNamesWithTheApplyInView) {
  ASSERT_TRUE(wait_ready());
  const auto torrent = bencoded_torrent("Walk Album", walk_album());
  // Added paused, so the task stays in one known state while the page is examined.
  json gid = page("return await window.__KESTRUNE__.invoke('aria2_add_torrent', {torrent: " +
                  json(base64_of(torrent)).dump() + ", options: {pause: 'true'}});")
                 .value_or(nullptr);
  // gid stays a JSON value: its dump carries the quotes, so the scripts below can splice it in as
  // a string literal.
  ASSERT_TRUE(gid.is_string()) << gid.dump();
  ASSERT_TRUE(
      wait_page("(() => { const r = document.querySelector('#task-rows .row'); return r && "
                "r.dataset.gid === " +
                    gid.dump() + " && r.dataset.state === 'paused'; })()",
                30s));
  // Select it, open the details and the Files tab.
  ASSERT_TRUE(
      page("const p = window.__KESTRUNE_PAGE__; p.list.body.focus();"
           "document.querySelector('#task-rows .row').dispatchEvent(new MouseEvent('mousedown', "
           "{bubbles: true, button: 0}));"
           "return true;"));
  // The mouse press selected the row and the list body has the focus, so Enter opens that row's
  // details.
  press("Enter");
  ASSERT_TRUE(wait_page("!document.getElementById('details').hidden", 10s));
  (void)page("document.querySelector('#details-tabs [data-tab=files]').click(); return true;");
  // Eight rows are the album folder, two disc folders and five files.
  ASSERT_TRUE(
      wait_page("document.querySelectorAll('#details-body .ft-row[data-path]').length === 8", 10s));

  const json rows = tree_rows("#details-body");
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["name"].get<std::string>());
  // Folders end in a slash and come before the loose file. Numbers sort by value: "2 - Opening"
  // precedes "10 - A Closing Piece", although the torrent lists them the other way round.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Walk Album/", "Disc 1/",
                       "01 - The Long Walk Through the Valley of Unfinished Songs.flac",
                       "02 - Interlude.flac", "Disc 2/", "2 - Opening.flac",
                       "10 - A Closing Piece With a Rather Long Name Indeed.flac", "cover.jpg"}));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["beside"], true) << "the check box is not beside its name";
    EXPECT_EQ(r["whole"], true) << "the name is cut";
  }
  // A folder's size is the sum of its files: 105000 / 1024 = 102.54, shown with one decimal.
  EXPECT_EQ(rows[0]["size"], "102.5 KiB");
  EXPECT_EQ(rows[0]["depth"], 0);
  EXPECT_EQ(rows[2]["depth"], 2);
  // Measures the button against the window rather than the scrolled pane. The height check rejects
  // a button that is not laid out, and a script that fails counts as out of view.
  const auto apply_in_view = [&] {
    return page(
               "const b = document.getElementById('files-apply'); const r = "
               "b.getBoundingClientRect();"
               "return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;")
        .value_or(false);
  };
  EXPECT_EQ(apply_in_view(), true);
  screenshot("torrent-files-tab");

  // Unticking a folder unticks what is in it and leaves its parent mixed;
  // Apply is still in view after scrolling to the end of the list.
  ASSERT_TRUE(page(
      "document.querySelector('#details-body input[data-folder=\"Walk Album/Disc 1\"]').click();"
      "document.getElementById('details-body').scrollTop = 1e6; return true;"));
  // The rows keep their order, so 0 is the album, 1 is Disc 1, 2 is a file in it, and 5 is a file
  // of the untouched Disc 2.
  const json after = tree_rows("#details-body");
  EXPECT_EQ(after[0]["checked"], "some");
  EXPECT_EQ(after[1]["checked"], false);
  EXPECT_EQ(after[2]["checked"], false);
  EXPECT_EQ(after[5]["checked"], true);
  // Disc 1 takes away 60000 bytes and leaves 45000: 45000 / 1024 = 43.945, shown as 43.9.
  EXPECT_EQ(page("return document.querySelector('#details-body .ft-summary').textContent;")
                .value_or(nullptr),
            "3 of 5 files chosen, 43.9 KiB");
  EXPECT_EQ(apply_in_view(), true);
  resize(640, 480);
  EXPECT_EQ(apply_in_view(), true);
  for (const auto& r : tree_rows("#details-body")) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["whole"], true) << "the name is cut in a small window";
  }
  screenshot("torrent-files-tab-small");

  ASSERT_TRUE(page("document.getElementById('files-apply').click(); return true;"));
  // Declared outside the poll so that a timeout can print the last value read.
  json selected;
  EXPECT_TRUE(pump_until(
      [&] {
        selected = page("const o = await window.__KESTRUNE__.invoke('aria2_get_option', {gid: " +
                        gid.dump() + "}); return o['select-file'] || null;")
                       .value_or(nullptr);
        // The indexes left after Disc 1 (1 and 2) was unticked.
        return selected == "3,4,5";
      },
      10s))
      << selected.dump();
}

// A .torrent from a file gets the dialog a magnet's files are chosen in,
// before anything is downloaded; the choice is applied and it starts.
TEST_F(TorrentFilesTest, ATorrentFileAsksForItsFilesBeforeItStarts) {
  ASSERT_TRUE(wait_ready());
  const auto torrent = bencoded_torrent("Walk Album", walk_album());
  // atob yields one character per byte, and charCodeAt turns these back into raw bytes. A File
  // built from the string itself would be encoded as UTF-8, which changes bytes above 127.
  ASSERT_TRUE(
      page("const b = Uint8Array.from(atob(" + json(base64_of(torrent)).dump() +
           "), (c) => c.charCodeAt(0)); const dt = new DataTransfer();"
           "dt.items.add(new File([b], 'walk.torrent', {type: 'application/x-bittorrent'}));"
           "document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, "
           "cancelable: true})); return true;"));
  ASSERT_TRUE(
      wait_page("document.getElementById('add-dialog').open && "
                "document.getElementById('add-torrent-list').textContent === 'walk.torrent'",
                10s));
  (void)page("document.getElementById('add-submit').click(); return true;");
  ASSERT_TRUE(
      wait_page("document.getElementById('select-dialog').open && "
                "document.querySelectorAll('#select-files .ft-row[data-path]').length === 8",
                20s));
  const json rows = tree_rows("#select-files");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["beside"], true);
    EXPECT_EQ(r["whole"], true);
  }
  // Nothing runs while the dialog asks.
  json gid = page(
                 "const r = document.querySelector('#task-rows .row'); return r && "
                 "r.dataset.state === 'paused' ? r.dataset.gid : null;")
                 .value_or(nullptr);
  // The script gives null unless the row is paused, so this also proves that the task has not
  // started.
  ASSERT_TRUE(gid.is_string()) << gid.dump();
  screenshot("torrent-file-choice");
  (void)page(
      "document.querySelector('#select-files input[data-folder=\"Walk Album/Disc 2\"]').click();"
      "document.getElementById('select-ok').click(); return true;");
  json option;
  EXPECT_TRUE(pump_until(
      [&] {
        // The catch turns a rejected item fetch into null, so one failed call does not lose the
        // option read beside it.
        option = page("const t = await window.__KESTRUNE__.invoke('aria2_get_option', {gid: " +
                      gid.dump() +
                      "}); const s = await window.__KESTRUNE__.invoke("
                      "'aria2_fetch_task_item', {gid: " +
                      gid.dump() +
                      "}).catch(() => null);"
                      "return [t['select-file'] || null, s && s.status];")
                     .value_or(nullptr);
        // Unticking Disc 2 drops 3 and 4. Both values are polled together because accepting the
        // dialog has to store the choice and also resume the task.
        return option.is_array() && option[0] == "1,2,5" && option[1] != "paused";
      },
      20s))
      << option.dump();
}

}  // namespace
}  // namespace kestrune::testing
