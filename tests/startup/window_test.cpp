/*
 * Checks how a running app answers when the program is launched again, by passing
 * handle_second_instance the argument list of that launch. Depending on the arguments the main
 * window is activated, a link goes to the page as a "deep-link-open" event, or the launch is
 * ignored. The page counts as loaded from the start, so links arrive as events and do not wait in
 * the queue. The last test covers restore_main_window_state and its preference.
 */
#include "startup/window.h"

#include <gtest/gtest.h>

#include "services/deep_link/queue.h"
#include "shell/deep_link_facility.h"
#include "support/shell_fixture.h"

namespace kestrune {
namespace {

using nlohmann::json;
using testing::ShellAppTest;

class SecondInstanceTest : public ShellAppTest {
 protected:
  void SetUp() override {
    start();
    // Placed in the app state before any launch is handled, since the tests read the recorded link
    // back from there.
    app_->emplace<DeepLinkFacility>();
    // The page has loaded and drained the deep-link queue.
    (void)services::take_pending_deep_links(*app_->state<services::DeepLinkQueueState>());
    log_.clear();
  }
  // Counts exact matches over everything recorded since the start, so a test that repeats an
  // action has to compare with an earlier count.
  std::size_t count(const std::string& action) {
    auto a = shell_->actions();
    return static_cast<std::size_t>(std::count(a.begin(), a.end(), action));
  }
};

TEST_F(SecondInstanceTest, ALaunchWithoutArgumentsActivatesTheWindow) {
  handle_second_instance(*app_, {"/usr/bin/kestrune"}, "/");
  settle();
  EXPECT_TRUE(log_.contains("window:activate-start source=single-instance-launch"));
  EXPECT_EQ(count("focus main"), 1u);
}

TEST_F(SecondInstanceTest, AMagnetLinkReachesThePage) {
  const std::string link = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  // --autostart next to a link does not silence the launch: the link is delivered and the window
  // comes up.
  handle_second_instance(*app_, {"/usr/bin/kestrune", "--autostart", link}, "/");
  settle();
  auto events = shell_->events_named("deep-link-open");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"urls", {link}}, {"silent", false}}));
  EXPECT_TRUE(log_.contains("window:activate-start source=single-instance"));
  // The two sources differ only in their ending, so the one for launches without arguments is
  // ruled out explicitly.
  EXPECT_FALSE(log_.contains("window:activate-start source=single-instance-launch"));
  EXPECT_TRUE(log_.messages("single-instance:").empty());
  // Two arguments besides the program name: the deep-link facility records nothing.
  EXPECT_FALSE(app_->state<DeepLinkFacility>()->current());
}

TEST_F(SecondInstanceTest, TheDeepLinkFacilityRecordsASingleSchemeLink) {
  // The program name plus exactly one argument is the form that the facility records.
  handle_second_instance(*app_, {"kestrune", "ed2k://|file|a|1|h|/"}, "/");
  EXPECT_EQ(app_->state<DeepLinkFacility>()->current(), "ed2k://|file|a|1|h|/");
  // An https link is not recorded here and does not clear what was recorded before, so current()
  // still gives the ed2k link.
  handle_second_instance(*app_, {"kestrune", "https://example.com/a"}, "/");
  EXPECT_EQ(app_->state<DeepLinkFacility>()->current(), "ed2k://|file|a|1|h|/");
}

// When --autostart is the only argument, the user did not ask for the window, so it must be
// neither shown nor focused. The argc of 2 in the log includes the program name.
TEST_F(SecondInstanceTest, ALoginAutostartIsIgnored) {
  handle_second_instance(*app_, {"/usr/bin/kestrune", "--autostart"}, "/");
  settle();
  EXPECT_TRUE(log_.contains("single-instance:autostart-skip argc=2"));
  EXPECT_EQ(count("focus main"), 0u);
  EXPECT_EQ(count("show main"), 0u);
}

TEST_F(SecondInstanceTest, AHyphenArgumentIsNeverALink) {
  // The link inside the option must not be picked out. Unlike --autostart, an unknown option still
  // activates the window.
  handle_second_instance(*app_, {"kestrune", "--open=https://example.com"}, "/");
  settle();
  EXPECT_TRUE(shell_->events_named("deep-link-open").empty());
  EXPECT_EQ(count("focus main"), 1u);
}

TEST_F(SecondInstanceTest, RestoreFollowsKeepWindowState) {
  // Missing (or not a boolean) means remember: only false keeps the default geometry.
  for (const json& keep : {json(nullptr), json(false), json(true), json("no")}) {
    SCOPED_TRACE(keep.dump());
    // For null the key is left out of the preferences, so that case tests a missing setting.
    write_preferences(keep.is_null() ? json::object() : json{{"keepWindowState", keep}});
    // Restores add up over the loop, so each case looks only at the difference.
    const auto before = count("restore_state main");
    restore_main_window_state(*app_, "main");
    // The string "no" is not a boolean and therefore restores, just like true and a missing key.
    EXPECT_EQ(count("restore_state main") - before, keep == false ? 0u : 1u);
  }
  // Without a window the restore fails, and the failure is expected in the log instead of reaching
  // the caller as an exception.
  shell_->set_window_present("main", false);
  restore_main_window_state(*app_, "main");
  EXPECT_TRUE(log_.contains("window-state:restore-failed label=main error=window main"));
}

}  // namespace
}  // namespace kestrune
