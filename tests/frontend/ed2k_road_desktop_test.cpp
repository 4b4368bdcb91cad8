// An ed2k:// link's whole road through the program, once: typed into the add
// dialog of the real window, downloaded by the real engine's amuled from a
// seed named in the link, it ends done in the task list, complete in the
// history and in the desktop's completion notification. The ED2K network is
// made of network namespaces (root only); the program runs in the engine's.

#include <sched.h>

#include <algorithm>
#include <fstream>

#include "frontend/page_fixture.h"
#include "support/ed2k_hosts.h"
#include "support/fake_notification_server.h"

namespace kestrune::testing {
namespace ed2k_road_desktop_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace hosts = ed2k_hosts;

constexpr std::uint16_t kSeedEcPort = 14712;
constexpr std::uint16_t kNodeEcPort = 14713;
constexpr std::size_t kFileSize = 3 * 1024 * 1024;
constexpr std::uint64_t kSeedUploadKib = 4096;

// Made before the program's first thread: the test's main thread enters the
// engine's namespace here, so the program's run time, its window, the engine
// and the engine's amuled, all started later from it, live there too. Listed
// first among the bases, it is made before the window fixture and goes last.
class EngineHostEntered {
 protected:
  EngineHostEntered() {
    if (::geteuid() != 0) {
      skip_ = "network namespaces need root";
      return;
    }
    for (const char* p : {"ip", "amuled", "alcc"}) {
      if (!hosts::have_program(p)) {
        skip_ = std::string(p) + " is not installed";
        return;
      }
    }
    failure_ = hosts::make_ed2k_hosts(hosts_, std::to_string(::getpid()));
    if (!failure_.empty()) return;
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::setns(hosts_.a->fd(), CLONE_NEWNET) != 0)
      failure_ = "cannot enter the engine's namespace";
  }
  ~EngineHostEntered() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  EngineHostEntered(const EngineHostEntered&) = delete;
  EngineHostEntered& operator=(const EngineHostEntered&) = delete;

  std::string skip_;
  std::string failure_;
  hosts::Ed2kHosts hosts_;
  int home_ = -1;
};

class Ed2kRoadTest : public EngineHostEntered, public PageTest {
 protected:
  // The private desktop starts inside the engine's namespace (in SetUp),
  // where the window reaches it.
  static void SetUpTestSuite() {}

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(failure_, "");
    DesktopSession::ensure();

    const auto id = [](char c) { return std::string(16, c); };
    const hosts::KadContact c{id('c'), hosts::kHostC};
    const hosts::KadContact d{id('d'), hosts::kHostD};
    for (const auto& [ns, node, self, other] :
         {std::tuple{hosts_.c.get(), "node-c", c, d}, {hosts_.d.get(), "node-d", d, c}}) {
      const auto dir = tmp_.path() / node;
      hosts::write_nodes_dat(dir / "nodes.dat", {other}, hosts::kEd2kUdp, hosts::kEd2kTcp);
      hosts::write_kad_prefs(dir / "preferencesKad.dat", self.id);
      nodes_.push_back(hosts::start_kad_amuled(*ns, dir, kNodeEcPort, kSeedUploadKib));
    }
    const auto seed = tmp_.path() / "seed";
    seed_file_ = hosts::random_bytes(kFileSize);
    write_file(seed / "Incoming" / "payload.bin", seed_file_);
    link_ = hosts::command_output("alcc '" + (seed / "Incoming" / "payload.bin").string() + "'");
    ASSERT_TRUE(link_.starts_with("ed2k://|file|payload.bin|")) << link_;
    link_ += "|sources,11.0.0.2:" + std::to_string(hosts::kEd2kTcp) + "|/";
    hosts::write_nodes_dat(seed / "nodes.dat", {c, d}, hosts::kEd2kUdp, hosts::kEd2kTcp);
    hosts::write_kad_prefs(seed / "preferencesKad.dat", id('b'));
    nodes_.push_back(hosts::start_kad_amuled(*hosts_.b, seed, kSeedEcPort, kSeedUploadKib));
    // A source asked before it shares the file counts as dead for a long while.
    ASSERT_TRUE(eventually(
        [&] { return hosts::shared_files_in(hosts_.b->fd(), kSeedEcPort, "plain") == 1; }, 60s))
        << read_file(seed / "logfile");
    nodes_dat_ = tmp_.path() / "bootstrap-nodes.dat";
    hosts::write_nodes_dat(nodes_dat_, {c, d}, hosts::kEd2kUdp, hosts::kEd2kTcp);

    PageTest::SetUp();
  }

  // ED2K on, on the ports the network expects; Kestrune's working copy of
  // nodes.dat names the two Kad nodes (a working copy is never replaced by
  // the shipped one).
  void before_window() override {
    const auto file = paths_.app_data_dir / "config.json";
    json config;
    {
      std::ifstream in(file);
      config = json::parse(in);
    }
    config["preferences"]["ed2kListenPort"] = hosts::kEd2kTcp;
    config["preferences"]["ed2kUdpListenPort"] = hosts::kEd2kUdp;
    config["preferences"]["locale"] = "en";
    std::ofstream(file) << config.dump();
    write_file(paths_.app_data_dir / "ed2k" / "nodes.dat", read_file(nodes_dat_));
  }

  void TearDown() override {
    PageTest::TearDown();
    nodes_.clear();
  }

  std::string amuled_logs() {
    return "\n--- seed:\n" + read_file(tmp_.path() / "seed" / "logfile") + "\n--- engine:\n" +
           read_file(paths_.app_data_dir / "logs" / "vantoro.log");
  }

  std::vector<std::unique_ptr<hosts::NsProcess>> nodes_;
  std::string seed_file_;
  std::string link_;
  std::filesystem::path nodes_dat_;
};

TEST_F(Ed2kRoadTest, ALinkFromTheAddDialogEndsInTheListTheHistoryAndANotification) {
  FakeNotificationServer notifications(DesktopSession::ensure().bus_address());
  ASSERT_TRUE(wait_ready());
  (void)page("document.getElementById('task-list').focus(); return true;");
  press("n", true);
  ASSERT_TRUE(wait_page("document.getElementById('add-dialog').open", 10s));
  ASSERT_TRUE(page("const f = document.getElementById('add-url'); f.value = " + json(link_).dump() +
                   "; f.dispatchEvent(new Event('input'));"
                   "document.getElementById('add-submit').click(); return true;"));

  json row;
  ASSERT_TRUE(pump_until(
      [&] {
        row = named_row("payload.bin");
        return row.is_object() && row["state"] == "done";
      },
      200s))
      << row.dump() << amuled_logs();
  EXPECT_EQ(read_file(downloads() / "payload.bin"), seed_file_);
  (void)screenshot("ed2k-list-done");

  (void)page("document.getElementById('nav-history').click(); return true;");
  json history;
  ASSERT_TRUE(wait_page(
      "[...document.querySelectorAll('#history-rows tr')].map((r) => ({status: r.dataset.status,"
      " name: r.querySelector('.h-name').textContent})).find((r) => r.name === 'payload.bin')",
      30s, &history))
      << history.dump();
  EXPECT_EQ(history["status"], "complete") << history.dump();
  (void)screenshot("ed2k-history");

  std::vector<RecordedNotification> shown;
  ASSERT_TRUE(pump_until(
      [&] {
        shown = notifications.notifications();
        return std::any_of(shown.begin(), shown.end(),
                           [](const auto& n) { return n.body == "Saved: payload.bin"; });
      },
      30s))
      << shown.size() << " notifications";
  const auto done = std::find_if(shown.begin(), shown.end(),
                                 [](const auto& n) { return n.body == "Saved: payload.bin"; });
  EXPECT_EQ(done->summary, "Download Complete");
}

}  // namespace ed2k_road_desktop_test
}  // namespace kestrune::testing
