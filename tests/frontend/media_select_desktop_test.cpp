// The stream choice of a captured media download in the real window under a
// private X display: a task waiting for its selection, put into the page's
// list, reads as such; Enter opens the choice with the tracks in words; a
// choice the back end would refuse is caught in the dialog; a sound one goes
// out as `aria2_confirm_media`, and the back end's refusal (the real engine
// knows no such task) is shown in the dialog in its own words. Screenshots of
// the dialog, also at the smallest window size and in the dark theme, are
// saved as artefacts. And once the whole road with the real engine: a source
// made by ffmpeg is inspected, its row asks for the choice, the dialog shows
// its real tracks, the chosen ones are downloaded into one file that ends in
// the list and in the history.

#include "frontend/page_fixture.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"
#include "vantoro/media_maker.h"

namespace kestrune::testing {
namespace media_select_desktop_test {

using nlohmann::json;
using namespace std::chrono_literals;

// The list is replaced at every refresh, so the task is put in and the
// dialog opened in one turn of the page.
constexpr const char* kOpenChoice = R"(
  const p = window.__KESTRUNE_PAGE__;
  const { rowModel } = await import('./js/tasks.mjs');
  const track = (id, type, extra) => ({id, type, language: '', codec: '', width: '0', height: '0',
                                       bandwidth: '0', frameRate: '', selected: 'false', ...extra});
  const gid = 'feed00000000beef';
  const task = {gid, status: 'paused', totalLength: '0', completedLength: '0', downloadSpeed: '0',
    uploadSpeed: '0', dir: '/d',
    files: [{index: '1', path: '/d/evening-news.mp4', length: '0', completedLength: '0', selected: 'true', uris: []}],
    media: {state: 'awaiting-selection', protocol: 'hls', live: 'true', duration: '0', completedDuration: '0',
      downloadedLength: '0', lengthKnown: 'false', error: '', errorCode: '', tracks: [
        track('v1080', 'video', {codec: 'avc1.640028', width: '1920', height: '1080', bandwidth: '5200000', frameRate: '50', selected: 'true'}),
        track('v540', 'video', {codec: 'avc1.4d401f', width: '960', height: '540', bandwidth: '1800000', frameRate: '25'}),
        track('a-en', 'audio', {codec: 'mp4a.40.2', language: 'en', bandwidth: '128000', selected: 'true'}),
        track('s-de', 'subtitle', {codec: 'wvtt', language: 'de'}),
        track('mux', 'muxed', {codec: 'avc1,mp4a', width: '320', height: '180', bandwidth: '400000'})]}};
  p.app.tasks.set(gid, task);
  p.app.models = [...p.app.tasks.values()].map((t, i) => rowModel(t, i + 1));
  p.list.setModels(p.app.models);
  p.list.setSelection({selected: new Set([gid]), anchor: gid, cursor: gid});
  const row = document.getElementById('row-' + gid);
  document.getElementById('task-list').focus();
  document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
  const dialog = document.getElementById('media-dialog');
  const texts = (id) => [...document.getElementById(id).options].map((o) => o.textContent);
  return {row: row ? row.querySelector('.sub').textContent : null, open: dialog.open,
          focus: document.activeElement.id, name: document.getElementById('media-name').textContent,
          video: texts('media-video'), audio: texts('media-audio'), subtitle: texts('media-subtitle'),
          formats: texts('media-format'), recordShown: !document.getElementById('media-record').hidden,
          chosen: ['media-video', 'media-audio', 'media-subtitle', 'media-format'].map((id) => document.getElementById(id).value)};)";

class MediaSelectTest : public PageTest {
 protected:
  // Chooses in the dialog as a user would, then presses Download.
  Result<json> choose(const std::string& video, const std::string& audio,
                      const std::string& record) {
    return page(
        "const set = (id, v) => { const e = document.getElementById(id); e.value = v;"
        " e.dispatchEvent(new Event('change', {bubbles: true})); };"
        "set('media-video', " +
        json(video).dump() + "); set('media-audio', " + json(audio).dump() +
        ");"
        "document.getElementById('media-record').value = " +
        json(record).dump() +
        ";"
        "document.getElementById('media-ok').click();"
        "return document.getElementById('media-problem').textContent;");
  }
};

TEST_F(MediaSelectTest, TheChoiceIsCheckedSentAndARefusalShownInTheDialog) {
  ASSERT_TRUE(wait_ready());
  auto shown = page(kOpenChoice);
  ASSERT_TRUE(shown) << shown.error().text();
  const json& s = *shown;
  EXPECT_EQ(s["row"], "Choose streams") << s.dump();
  ASSERT_TRUE(s["open"].get<bool>()) << s.dump();
  EXPECT_EQ(s["focus"], "media-ok");
  EXPECT_EQ(s["name"], "evening-news.mp4");
  EXPECT_EQ(s["video"], json::array({"No video", "1920×1080 · 50 fps · 5.2 Mbit/s · avc1.640028",
                                     "960×540 · 25 fps · 1.8 Mbit/s · avc1.4d401f",
                                     "Video with audio · 320×180 · 400 kbit/s · avc1,mp4a"}))
      << s.dump();
  EXPECT_EQ(s["audio"][1], "English (en) · 128 kbit/s · mp4a.40.2") << s.dump();
  EXPECT_EQ(s["subtitle"], json::array({"No subtitles", "German (de) · wvtt"})) << s.dump();
  EXPECT_EQ(s["formats"].size(), 3U) << s.dump();
  EXPECT_TRUE(s["recordShown"].get<bool>()) << "a live source offers a record time";
  EXPECT_EQ(s["chosen"], json::array({"v1080", "a-en", "", "mp4"})) << s.dump();
  screenshot("media-select");

  // Caught here: nothing is sent, the dialog stays.
  auto caught = choose("mux", "a-en", "");
  ASSERT_TRUE(caught);
  EXPECT_NE(caught->get<std::string>().find("carries both video and audio"), std::string::npos)
      << caught->dump();
  caught = choose("v1080", "a-en", "1:75");
  ASSERT_TRUE(caught);
  EXPECT_NE(caught->get<std::string>().find("The record time must be"), std::string::npos)
      << caught->dump();

  // Sound: it goes out, and the back end's refusal stays in the dialog.
  auto sent = choose("v540", "a-en", "1:30:00");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, "") << "a sound choice shows no problem before the answer";
  json refused;
  ASSERT_TRUE(
      wait_page("document.getElementById('media-dialog').open && "
                "!document.getElementById('media-ok').disabled && "
                "document.getElementById('media-problem').textContent",
                20s, &refused))
      << refused.dump();
  const auto text = refused.get<std::string>();
  EXPECT_EQ(text.find("The record time"), std::string::npos) << text;
  EXPECT_EQ(text.find("cannot download captured streams"), std::string::npos)
      << "the command is registered: " << text;
  std::cout << "refused with: " << text << "\n";
  screenshot("media-select-refused");

  resize(373, 240);
  EXPECT_TRUE(
      wait_page("(() => { const r = document.getElementById('media-ok').getBoundingClientRect();"
                " const d = document.getElementById('media-dialog').getBoundingClientRect();"
                " return d.right <= innerWidth && d.bottom <= innerHeight && r.width > 0; })()",
                5s));
  screenshot("media-select-373x240");
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (wait_page("matchMedia('(prefers-color-scheme: dark)').matches", 10s)) {
    screenshot("media-select-373x240-dark");
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);

  // Escape cancels: the dialog closes and nothing more is sent.
  press("Escape");
  EXPECT_TRUE(wait_page("!document.getElementById('media-dialog').open", 5s));
}

TEST_F(MediaSelectTest, AProbedSourceIsChosenInTheWindowAndEndsInTheListAndTheHistory) {
  const auto source = tmp_.path() / "source";
  ASSERT_TRUE(media::make_hls_master(source));
  HttpServer server;
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    server.serve_file("/show/" + entry.path().filename().string(), entry.path());
  }
  ASSERT_TRUE(wait_ready());
  // The engine the program started, as the program itself reaches it.
  const json config = json::parse(read_file(paths_.app_data_dir / "config.json"), nullptr, false);
  ASSERT_TRUE(config.is_object());
  const auto port = config["preferences"]["rpcListenPort"].get<std::uint16_t>();
  const std::string token = "token:" + config["preferences"].value("rpcSecret", "");
  const std::string gid = "00000000000e0001";
  const json add{{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "aria2.addUri"},
                 {"params", json::array({token,
                                         json::array({server.url("/show/master.m3u8")}),
                                         {{"gid", gid},
                                          {"media", "hls"},
                                          {"media-pause-after-probe", "true"},
                                          {"media-format", "mkv"},
                                          {"media-subtitles", "best"},
                                          {"filename-hint", "Evening news"}}})}};
  const HttpTextReply added = post_jsonrpc(port, add.dump());
  ASSERT_NE(added.body.find(gid), std::string::npos) << added.body;

  // The page announces the task once the engine waits for the choice.
  json shown;
  ASSERT_TRUE(pump_until(
      [&] {
        shown = page("const r = document.getElementById('row-" + gid +
                     "'); return r ? r.querySelector('.sub').textContent : null;")
                    .value_or(nullptr);
        return shown == "Choose streams";
      },
      60s))
      << shown.dump();
  auto opened = page(R"(
    const p = window.__KESTRUNE_PAGE__;
    const gid = )" + json(gid).dump() +
                     R"(;
    p.list.setSelection({selected: new Set([gid]), anchor: gid, cursor: gid});
    document.getElementById('task-list').focus();
    document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    const options = (id) => [...document.getElementById(id).options].map((o) => [o.value, o.textContent]);
    return {open: document.getElementById('media-dialog').open, video: options('media-video'),
            audio: options('media-audio'), subtitle: options('media-subtitle')};)");
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE((*opened)["open"].get<bool>()) << opened->dump();
  // The real tracks, in words: two pictures, two languages, English subtitles.
  const auto value_of = [&](const char* list, const std::string& words) -> std::string {
    for (const auto& option : (*opened)[list]) {
      if (option[1].get<std::string>().find(words) != std::string::npos) return option[0];
    }
    return {};
  };
  const std::string small = value_of("video", "80×60");
  const std::string german = value_of("audio", "German");
  ASSERT_FALSE(small.empty()) << opened->dump();
  ASSERT_FALSE(value_of("video", "160×120").empty()) << opened->dump();
  ASSERT_FALSE(german.empty()) << opened->dump();
  ASSERT_FALSE(value_of("subtitle", "English").empty()) << opened->dump();
  screenshot("media-select-real-engine");

  auto sent = choose(small, german, "");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, "") << sent->dump();
  ASSERT_TRUE(pump_until(
      [&] {
        shown = page("const r = document.getElementById('row-" + gid +
                     "'); return r ? r.dataset.state : null;")
                    .value_or(nullptr);
        return shown == "done";
      },
      90s))
      << shown.dump();
  const json status = json::parse(post_jsonrpc(port, json{{"jsonrpc", "2.0"},
                                                          {"id", 2},
                                                          {"method", "aria2.tellStatus"},
                                                          {"params", json::array({token, gid})}}
                                                         .dump())
                                      .body,
                                  nullptr, false);
  ASSERT_TRUE(status.is_object() && status.contains("result")) << status.dump();
  const std::filesystem::path file = status["result"]["files"][0]["path"].get<std::string>();
  // The dialog's own format (MP4 unless changed), named after the hint, in the download folder.
  EXPECT_EQ(file, downloads() / "Evening news.mp4");
  const json streams = media::probe_file(file);
  ASSERT_TRUE(streams.is_object()) << file;
  EXPECT_EQ(streams["streams"][0]["width"], 80);
  const std::string language = streams["streams"][1]["tags"].value("language", "");
  EXPECT_TRUE(language == "ger" || language == "deu") << language;

  // The history the window shows holds it.
  json record;
  ASSERT_TRUE(pump_until(
      [&] {
        record = page("return await window.__KESTRUNE__.invoke('history_get_record', {gid: " +
                      json(gid).dump() + "});")
                     .value_or(nullptr);
        return record.is_object();
      },
      30s))
      << record.dump();
  EXPECT_EQ(record.value("status", ""), "complete") << record.dump();
}

}  // namespace media_select_desktop_test
}  // namespace kestrune::testing
