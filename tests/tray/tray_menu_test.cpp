// The tray's cells and menu actions without a bus: what is shown, what the
// front end may rename, and the actions that need no engine.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/captured_log.h"
#include "support/fixtures.h"
#include "support/recording_shell.h"
#include "tray/icon.h"
#include "tray/menu.h"
#include "tray/state.h"

namespace kestrune::tray {
namespace {

using nlohmann::json;

class TrayMenuTest : public testing::AppTest {
 protected:
  testing::CapturedLog log_;
};

// Counts refreshes instead of talking to a bus.
struct CountingTray : TrayService {
  int updates = 0;
  void update() override { ++updates; }
};

TEST_F(TrayMenuTest, TitleAndLabelsAsTheTrayShowsThem) {
  // Without the tray state nothing happens, and nothing fails.
  set_tray_title(*app_, "ignored");

  auto& state = app_->emplace<TrayMenuState>();
  auto tray = std::make_shared<CountingTray>();
  state.service->handle = tray;
  EXPECT_EQ(read_tray_view(*state.title).title, "Kestrune");

  set_tray_title(*app_, "↑ 2K");
  EXPECT_EQ(read_tray_view(*state.title).title, "↑ 2K");
  set_tray_title(*app_, "");
  EXPECT_EQ(read_tray_view(*state.title).title, "Kestrune");

  update_tray_menu_labels(*app_, {{"show", "Zeigen"}, {"tray-quit", 3}, {"unknown", "kept"}});
  update_tray_menu_labels(*app_, {{"tray-pause-all", "Alles anhalten"}});
  update_tray_menu_labels(*app_, json::array({"show"}));
  const auto view = read_tray_view(*state.title);
  EXPECT_EQ(view.items,
            (std::vector<std::pair<std::string, std::string>>{{"show", "Zeigen"},
                                                              {"tray-new-task", "New Task"},
                                                              {"tray-resume-all", "Resume All"},
                                                              {"tray-pause-all", "Alles anhalten"},
                                                              {"tray-quit", "Quit"}}));
  EXPECT_EQ(state.title->menu_labels.at("unknown"), "kept");
  // Every change refreshed the tray, the array too.
  EXPECT_EQ(tray->updates, 5);
}

TEST_F(TrayMenuTest, ResumeAllBeforeTheTaskServiceExistsOnlyLogsTheClick) {
  tray_menu_event(*app_, "tray-resume-all");
  tray_menu_event(*app_, "tray-pause-all");
  tray_menu_event(*app_, "no-such-item");
  runtime_->block_on([]() -> awaitable<void> { co_return; });
  EXPECT_EQ(log_.messages("tray:"),
            (std::vector<std::string>{"tray:resume-all — calling aria2 directly",
                                      "tray:pause-all — calling aria2 directly"}));
  EXPECT_TRUE(shell_->actions().empty());
}

TEST(TrayIcon, DecodesToArgbAndRefusesWhatIsNotPng) {
  const auto& icon = tray_icon_image();
  EXPECT_EQ(icon.width, 64);
  EXPECT_EQ(icon.height, 64);
  EXPECT_EQ(icon.argb.size(), 64u * 64u * 4u);
  const unsigned char junk[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(decode_tray_png(junk, sizeof junk).has_value());
}

}  // namespace
}  // namespace kestrune::tray
