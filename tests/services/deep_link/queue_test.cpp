#include "services/deep_link/queue.h"

#include <gtest/gtest.h>

#include "support/shell_fixture.h"

namespace kestrune::services {
namespace {

using nlohmann::json;
using testing::ShellAppTest;

TEST(CollectDeepLinkArgs, KeepsLinksUnchangedAndInOrder) {
  struct Row {
    std::string arg;
    bool qualifies;
  };
  const Row rows[] = {
      {"--autostart", false},
      {"-x", false},
      {"-magnet:?xt=urn:btih:abc", false},
      {"--url=https://example.com/a", false},
      {"MAGNET:?XT=URN:BTIH:ABC", true},
      {"/home/me/Film.TORRENT", true},
      {"ftp://example.com/file", true},
      {"thunder://QUFodHRw", true},
      {"ED2K://|file|a|1|h|/", true},
      {"kestrune:add?url=https%3A%2F%2Fa.test%2Ff", true},
      {"magnet", false},
      {"example.com", false},
      {"", false},
      {"/usr/bin/kestrune", false},
      {"kestrune://add?url=https%3A%2F%2Fexample.com%2F\xC3\xA9", true},
      // Line separators and controls of every Unicode kind, and text that is not UTF-8.
      {"kestrune://add?url=x\xC2\x85y", false},        // U+0085 NEXT LINE
      {"kestrune://add?url=x\xE2\x80\xA8y", false},    // U+2028 LINE SEPARATOR
      {"magnet:?xt=urn:btih:abc\xE2\x80\xA9", false},  // U+2029
      {"https://example.com/\xE2\x80\xAE"
       "fdp.exe",
       false},  // U+202E override
      {"https://example.com/a\nb", false},
      {"https://example.com/a\xC2\x9B"
       "b",
       false},  // a C1 control
      {"https://example.com/\xFF", false},
  };
  std::vector<std::string> args;
  std::vector<std::string> expected;
  for (const auto& [arg, qualifies] : rows) {
    SCOPED_TRACE(arg);
    args.push_back(arg);
    if (qualifies) expected.push_back(arg);
    EXPECT_EQ(collect_deep_link_args({arg}).size(), qualifies ? 1u : 0u);
  }
  EXPECT_EQ(collect_deep_link_args(args), expected);
}

TEST(ExpandKestruneLinks, OurOwnLinksBecomeTheLinksTheyCarry) {
  const auto expanded = expand_kestrune_links({
      "magnet:?xt=1",
      "kestrune://add?url=https%3A%2F%2Fa.test%2Fa%20b.bin%3Fq%3D1%2B2",
      "KESTRUNE:ADD?URL=ftp%3A%2F%2Fb.test%2Ff&other=x&url=magnet%3A%3Fxt%3D2",
      "kestrune://add/?url=",
      "kestrune://settings",
  });
  EXPECT_EQ(expanded.urls, (std::vector<std::string>{
                               "magnet:?xt=1",
                               "https://a.test/a b.bin?q=1+2",
                               "ftp://b.test/f",
                               "magnet:?xt=2",
                               // Nothing to add, and a form we do not know: left for
                               // the add dialog to answer in words.
                               "kestrune://add/?url=",
                               "kestrune://settings",
                           }));
  EXPECT_FALSE(expanded.open_window);
  for (const char* open : {"kestrune:", "kestrune://", "kestrune://open", "Kestrune://Open/"}) {
    SCOPED_TRACE(open);
    const auto only = expand_kestrune_links({open});
    EXPECT_TRUE(only.urls.empty());
    EXPECT_TRUE(only.open_window);
  }
}

TEST(AppendPendingDeepLinks, SkipsExactDuplicatesIncludingThoseOfTheSameCall) {
  std::vector<std::string> pending = {"magnet:?a"};
  EXPECT_EQ(
      append_pending_deep_links(pending, {"magnet:?b", "magnet:?b", "magnet:?a", "MAGNET:?a"}), 2u);
  EXPECT_EQ(pending, (std::vector<std::string>{"magnet:?a", "magnet:?b", "MAGNET:?a"}));
}

class DeepLinkRouteTest : public ShellAppTest {
 protected:
  void SetUp() override { start(); }
  DeepLinkQueueState& queue() { return *app_->state<DeepLinkQueueState>(); }
  void make_ready() { (void)take_pending_deep_links(queue()); }
  std::size_t focus_count() {
    auto a = shell_->actions();
    return static_cast<std::size_t>(std::count(a.begin(), a.end(), "focus main"));
  }
};

TEST_F(DeepLinkRouteTest, EmptyListOnlyLogsAtDebug) {
  log_.clear();
  route_deep_links(*app_, {}, "startup");
  settle();
  EXPECT_EQ(log_.messages("deep_link:"),
            (std::vector<std::string>{"deep_link:route source=startup count=0 skipped=true"}));
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_EQ(focus_count(), 0u);
}

TEST_F(DeepLinkRouteTest, QueuesOnceWhileTheFrontEndIsNotReady) {
  route_deep_links(*app_, {"magnet:?xt=1", "magnet:?xt=1"}, "single-instance");
  route_deep_links(*app_, {"magnet:?xt=1"}, "single-instance");
  settle();
  EXPECT_TRUE(shell_->events_named("deep-link-open").empty());
  EXPECT_TRUE(log_.contains(
      "deep_link:queued source=single-instance count=2 added=1 pending=1 silent=false"));
  EXPECT_TRUE(log_.contains(
      "deep_link:queued source=single-instance count=1 added=0 pending=1 silent=false"));
  // The window is brought forward for every route, even one that added nothing.
  EXPECT_EQ(focus_count(), 2u);

  EXPECT_EQ(take_pending_deep_links(queue()),
            (json{{"urls", {"magnet:?xt=1"}}, {"silent", false}}));
  EXPECT_EQ(take_pending_deep_links(queue()), (json{{"urls", json::array()}, {"silent", false}}));
}

TEST_F(DeepLinkRouteTest, EmitsAtOnceWhenTheWindowIsAliveAndThePageReady) {
  make_ready();
  log_.clear();
  route_deep_links(*app_, {"magnet:?xt=2"}, "single-instance");
  settle();
  auto events = shell_->events_named("deep-link-open");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"urls", {"magnet:?xt=2"}}, {"silent", false}}));
  EXPECT_TRUE(log_.messages("deep_link:queued").empty());
  EXPECT_EQ(focus_count(), 1u);
  EXPECT_EQ(take_pending_deep_links(queue())["urls"], json::array());
}

TEST_F(DeepLinkRouteTest, AKestruneLinkOffersTheDownloadItCarriesOrOnlyShowsTheWindow) {
  make_ready();
  route_deep_links(*app_, {"kestrune://add?url=https%3A%2F%2Fa.test%2Ff.bin"}, "single-instance");
  settle();
  auto events = shell_->events_named("deep-link-open");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"urls", {"https://a.test/f.bin"}}, {"silent", false}}));
  EXPECT_EQ(focus_count(), 1u);

  log_.clear();
  route_deep_links(*app_, {"kestrune://open"}, "single-instance");
  settle();
  EXPECT_EQ(shell_->events_named("deep-link-open").size(), 1u);
  EXPECT_TRUE(log_.contains("deep_link:open-window source=single-instance"));
  EXPECT_EQ(focus_count(), 2u);
}

TEST_F(DeepLinkRouteTest, AFailedEmitQueuesTheLinksAndActivatesAgain) {
  make_ready();
  shell_->fail_emits(true);
  route_deep_links(*app_, {"magnet:?xt=3"}, "startup");
  settle();
  EXPECT_TRUE(log_.contains("deep_link:emit-failed source=startup error=IO error: emit failed"));
  EXPECT_EQ(focus_count(), 2u);
  EXPECT_EQ(take_pending_deep_links(queue())["urls"], json::array({"magnet:?xt=3"}));
}

TEST_F(DeepLinkRouteTest, WithoutAWindowTheLinksWaitForTheNewPage) {
  make_ready();
  shell_->set_window_present("main", false);
  route_deep_links(*app_, {"magnet:?xt=4"}, "startup");
  settle();
  EXPECT_TRUE(shell_->events_named("deep-link-open").empty());
  // The activation rebuilt the window and made the queue wait for its page.
  EXPECT_TRUE(shell_->window_exists("main"));
  EXPECT_EQ(take_pending_deep_links(queue())["urls"], json::array({"magnet:?xt=4"}));
}

TEST_F(DeepLinkRouteTest, APoisonedQueueCountsAsNotReadyButStillQueues) {
  make_ready();
  queue().poison_for_test();
  route_deep_links(*app_, {"magnet:?xt=5"}, "startup");
  settle();
  EXPECT_TRUE(shell_->events_named("deep-link-open").empty());
  EXPECT_TRUE(log_.contains(
      "deep_link:queued-after-poison source=startup count=1 added=1 pending=1 silent=false"));
  EXPECT_FALSE(peek_pending_deep_links_silent(queue()));
  EXPECT_EQ(take_pending_deep_links(queue())["urls"], json::array({"magnet:?xt=5"}));
}

TEST_F(DeepLinkRouteTest, MarkingUnreadyKeepsPendingAndQueuesLaterLinks) {
  route_deep_links(*app_, {"magnet:?a"}, "startup");
  make_ready();
  mark_deep_links_unready(*app_);
  route_deep_links(*app_, {"magnet:?b"}, "startup");
  settle();
  EXPECT_TRUE(shell_->events_named("deep-link-open").empty());
  EXPECT_EQ(take_pending_deep_links(queue())["urls"], json::array({"magnet:?b"}));
}

TEST_F(DeepLinkRouteTest, PeekChangesNothing) {
  {
    auto guard = queue().lock();
    guard->silent = true;
    guard->pending = {"magnet:?x"};
  }
  EXPECT_TRUE(peek_pending_deep_links_silent(queue()));
  EXPECT_TRUE(peek_pending_deep_links_silent(queue()));
  EXPECT_EQ(take_pending_deep_links(queue()), (json{{"urls", {"magnet:?x"}}, {"silent", true}}));
  EXPECT_FALSE(peek_pending_deep_links_silent(queue()));
}

}  // namespace
}  // namespace kestrune::services
