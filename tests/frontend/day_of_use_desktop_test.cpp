// What a day of use asks of the main window, in the real WebKitGTK window
// with the real engine and the local test server: a login for a server that
// wants one (asked for, kept in the saved-credential store), Retry from the
// history, copied links offered only with the user's consent and named
// before they are added, Ctrl+Enter, and Escape clearing the selection.

#include <string>

#include "frontend/page_fixture.h"
#include "support/http_server.h"

namespace kestrune::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class DayOfUseTest : public PageTest {
 protected:
  bool wait_state(const std::string& name, const std::string& state, json* row,
                  std::chrono::milliseconds timeout = 30s) {
    return pump_until(
        [&] {
          *row = named_row(name);
          return row->is_object() && (*row)["state"] == state;
        },
        timeout);
  }
  void open_add_dialog() {
    (void)page("document.getElementById('task-list').focus(); return true;");
    press("n", true);
    ASSERT_TRUE(wait_page("document.getElementById('add-dialog').open", 10s));
  }
  void click_row(const json& row) {
    ASSERT_TRUE(page("document.getElementById('row-' + " + row["gid"].dump() +
                     ").dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}));"
                     "return true;"));
  }
};

// A server that wants a login: the failure says one is needed (none was
// sent), the retry asks for it, saves it for the site, and the file arrives;
// a wrong login reads as refused.
TEST_F(DayOfUseTest, ALoginIsAskedForKeptForTheSiteAndARefusalSaysSo) {
  HttpServer server;
  server.serve_bytes("/private.bin", std::string(2048, 'p'),
                     {.auth = BasicAuth{.user = "ann", .password = "s3cret"}});
  ASSERT_TRUE(wait_ready());
  open_add_dialog();
  ASSERT_TRUE(page("const f = document.getElementById('add-url'); f.value = " +
                   json(server.url("/private.bin")).dump() +
                   "; f.dispatchEvent(new Event('input')); document.getElementById('add-submit')"
                   ".click(); return true;"));
  json row;
  ASSERT_TRUE(wait_state("private.bin", "failed", &row)) << row.dump();
  EXPECT_EQ(row["sub"], "The server needs a user name and password") << row.dump();

  click_row(row);
  ASSERT_TRUE(page(R"(const r = document.querySelector('#task-rows .row.selected');
    r.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: 60, clientY: 90}));
    document.querySelector('#context-menu .menu-item[data-action=retryLogin]').click();
    return true;)"));
  ASSERT_TRUE(wait_page("document.getElementById('login-dialog').open", 10s));
  screenshot("retry-with-login");
  ASSERT_TRUE(
      page("document.getElementById('login-user').value = 'ann';"
           "document.getElementById('login-password').value = 's3cret';"
           "document.querySelector('#login-dialog button[value=retry]').click(); return true;"));
  ASSERT_TRUE(wait_state("private.bin", "done", &row)) << row.dump();
  EXPECT_EQ(testing::read_file(downloads() / "private.bin"), std::string(2048, 'p'));
  const json saved = page("return await window.__KESTRUNE__.invoke('http_auth_find', {url: " +
                          json(server.url("/other")).dump() + "});")
                         .value_or(nullptr);
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  EXPECT_EQ(saved["username"], "ann");

  // The add dialog's own login fields: a wrong password is a refusal.
  server.serve_bytes("/second.bin", std::string(1024, 's'),
                     {.auth = BasicAuth{.user = "ann", .password = "s3cret"}});
  open_add_dialog();
  ASSERT_TRUE(
      page("document.getElementById('add-url').value = " + json(server.url("/second.bin")).dump() +
           "; document.getElementById('add-user').value = 'ann';"
           "document.getElementById('add-password').value = 'wrong';"
           "document.getElementById('add-submit').click(); return true;"));
  ASSERT_TRUE(wait_state("second.bin", "failed", &row)) << row.dump();
  EXPECT_TRUE(pump_until(
      [&] {
        row = named_row("second.bin");
        return row.is_object() && row["sub"] == "The server refused the user name and password";
      },
      10s))
      << row.dump();
}

// A failed download in the history is retried from there and offers the
// folder it was to be saved in.
TEST_F(DayOfUseTest, AFailedHistoryRowIsRetriedAndOpensItsFolder) {
  HttpServer server;
  server.serve_status("/later.bin", 404);
  ASSERT_TRUE(wait_ready());
  open_add_dialog();
  ASSERT_TRUE(
      page("document.getElementById('add-url').value = " + json(server.url("/later.bin")).dump() +
           "; document.getElementById('add-submit').click(); return true;"));
  json row;
  ASSERT_TRUE(wait_state("later.bin", "failed", &row)) << row.dump();
  server.serve_bytes("/later.bin", std::string(3000, 'l'));
  (void)page("document.getElementById('nav-history').click(); return true;");
  json actions;
  ASSERT_TRUE(wait_page(
      "(() => { const r = document.querySelector('#history-rows tr[data-status=error]');"
      " return r && [...r.querySelectorAll('button[data-action]')].map((b) => b.dataset.action); "
      "})()",
      20s, &actions))
      << actions.dump();
  EXPECT_EQ(actions, json::array({"folder", "retry"}));
  screenshot("history-failed-row");
  (void)page(
      "document.querySelector('#history-rows tr[data-status=error] button[data-action=retry]')"
      ".click(); return true;");
  (void)page("document.querySelector('#filter-buttons [data-filter=all]').click(); return true;");
  ASSERT_TRUE(wait_state("later.bin", "done", &row)) << row.dump();
  EXPECT_EQ(testing::read_file(downloads() / "later.bin"), std::string(3000, 'l'));
}

// Copied links are offered only once the user agreed in Settings; each is
// named as the server names it before it is added, and Ctrl+Enter adds.
// Escape then clears the selection.
TEST_F(DayOfUseTest, CopiedLinksNeedConsentShowTheirNamesAndCtrlEnterAdds) {
  HttpServer server;
  server.serve_bytes("/get/7", std::string(512, 'r'),
                     {.content_disposition = std::string("attachment; filename=\"report.pdf\"")});
  // A server that names no length: the dialog says so in words.
  server.serve_bytes("/notes.txt", std::string(300, 'n'),
                     {.accept_ranges = false, .chunked = true});
  ASSERT_TRUE(wait_ready());
  const std::string link = server.url("/get/7");
  const std::string unsized = server.url("/notes.txt");
  ASSERT_TRUE(
      page("await window.__KESTRUNE__.invoke('plugin:clipboard-manager|write_text', "
           "{text: 'see ' + " +
           json(link).dump() + " + ' and not a link, then ' + " + json(unsized).dump() +
           "}); return true;"));
  open_add_dialog();
  EXPECT_EQ(page("return document.getElementById('add-url').value;").value_or(nullptr), "")
      << "copied links offered without consent";
  (void)page("document.getElementById('add-cancel').click(); return true;");

  ASSERT_TRUE(
      page("const p = await window.__KESTRUNE__.invoke('plugin:store|get', {path: "
           "'config.json', key: 'preferences'}); p.clipboardLinks = true;"
           "await window.__KESTRUNE__.invoke('plugin:store|set', {path: 'config.json', "
           "key: 'preferences', value: p}); return true;"));
  open_add_dialog();
  EXPECT_EQ(page("return document.getElementById('add-url').value;").value_or(nullptr),
            link + "\n" + unsized);
  json name;
  EXPECT_TRUE(
      wait_page("document.querySelector('#add-previews .pv-name')?.textContent === 'report.pdf' && "
                "document.querySelector('#add-previews .pv-name').textContent",
                20s, &name))
      << name.dump();
  // Each web link's size before adding, from the server's own answer.
  json sizes;
  EXPECT_TRUE(
      wait_page("(() => { const s = [...document.querySelectorAll('#add-previews "
                ".pv-size')].map((e) => e.textContent); return s.length === 2 && "
                "s.every(Boolean) && s; })()",
                20s, &sizes))
      << sizes.dump();
  EXPECT_EQ(sizes, json::array({"512 B", "size unknown"}));
  screenshot("add-dialog-clipboard");
  press("Enter", true);
  ASSERT_TRUE(wait_page("!document.getElementById('add-dialog').open", 10s));
  json row;
  ASSERT_TRUE(wait_state("report.pdf", "done", &row)) << row.dump();

  click_row(row);
  ASSERT_TRUE(wait_page("document.querySelectorAll('#task-rows .row.selected').length === 1", 5s));
  (void)page("document.getElementById('task-list').focus(); return true;");
  press("Escape");
  EXPECT_TRUE(wait_page("document.querySelectorAll('#task-rows .row.selected').length === 0", 5s));
}

}  // namespace
}  // namespace kestrune::testing
