// ED2K bootstrap downloads against the local test HTTP server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "commands/ed2k.h"
#include "services/ed2k/bootstrap.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::commands {
namespace {

using namespace kestrune::ed2k;
using nlohmann::json;
namespace fs = std::filesystem;

// Offers two ways into the sync: call() goes through the command table with JSON, while sync()
// starts the task directly, so a test can read the typed status or AppError.
class Ed2kSyncTest : public testing::AppTest {
 protected:
  Ed2kSyncTest() { register_all_commands(table_); }

  fs::path dir() const { return shell_->paths().app_data_dir / "ed2k"; }

  Reply call(const std::string& name, json args = json::object()) {
    // The promise sits behind a shared pointer because the callback may outlive this frame and
    // std::promise cannot be copied. get() below blocks until the reply is handed over.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(invoke_dispatcher(*app_, table_, Invoke{name, std::move(args), [promise](Reply r) {
                                                          promise->set_value(std::move(r));
                                                        }}));
    return future.get();
  }

  // Only the first argument is a path on server_. The nodes URL is passed on as written, so that a
  // row can hand in another scheme or a relative URL.
  Result<Ed2kBootstrapStatus> sync(const std::string& server_path, const std::string& nodes_url) {
    return run(sync_ed2k_bootstrap_files(*app_, server_.url(server_path), nodes_url, std::nullopt));
  }

  // The working copies as installed from the shipped files.
  void install_shipped() { ASSERT_TRUE(ensure_ed2k_bootstrap_files(*app_).has_value()); }
  void expect_shipped_copies_untouched() {
    EXPECT_EQ(testing::read_file(dir() / "server.met"),
              testing::read_file(testing::test_resource_dir() / "ed2k-bootstrap" / "server.met"));
    EXPECT_EQ(testing::read_file(dir() / "nodes.dat"),
              testing::read_file(testing::test_resource_dir() / "ed2k-bootstrap" / "nodes.dat"));
  }
  // Lists whatever the directory holds, so comparing with the two expected names also reveals a
  // leftover partial download. Iteration order is unspecified, hence the sort.
  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::HttpServer server_;
  CommandTable table_;
};

TEST_F(Ed2kSyncTest, CommandReplacesBothWorkingCopies) {
  install_shipped();
  const std::string servers(4096, 's');
  const std::string nodes("nodes-list-bytes");
  server_.serve_bytes("/server.met", servers);
  // A chunked response carries no Content-Length, so the size of 16 expected for this file has to
  // come from the bytes received.
  server_.serve_bytes("/nodes.dat", nodes, {.chunked = true});

  // A proxy made of blanks must count as no proxy; taken literally it would be an unusable address
  // and the sync would fail.
  auto reply = call("sync_ed2k_bootstrap_files", json{{"serverMetUrl", server_.url("/server.met")},
                                                      {"nodesDatUrl", server_.url("/nodes.dat")},
                                                      {"proxy", "   "}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  const auto& status = reply->tree().at("status");
  EXPECT_EQ(status.at("serverMetSize"), servers.size());
  EXPECT_EQ(status.at("nodesDatSize"), nodes.size());
  EXPECT_TRUE(status.at("serverMetModified").is_number_unsigned());
  EXPECT_TRUE(status.at("nodesDatModified").is_number_unsigned());
  EXPECT_EQ(testing::read_file(dir() / "server.met"), servers);
  EXPECT_EQ(testing::read_file(dir() / "nodes.dat"), nodes);
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"nodes.dat", "server.met"}));
  // No headers of our own and no proxy.
  const auto requests = server_.requests_for("/server.met");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/server.met");
}

TEST_F(Ed2kSyncTest, StatusCommandInstallsTheShippedCopiesFirst) {
  // Nothing is installed beforehand. The sizes 5 and 12 are those of the shipped server.met and
  // nodes.dat, so the command must put them in place before measuring.
  auto reply = call("get_ed2k_bootstrap_status");
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  EXPECT_EQ(reply->tree().at("serverMetSize"), 5);
  EXPECT_EQ(reply->tree().at("nodesDatSize"), 12);
  EXPECT_TRUE(reply->tree().at("serverMetModified").is_number_unsigned());
  expect_shipped_copies_untouched();
}

TEST_F(Ed2kSyncTest, FailuresLeaveTheWorkingCopiesAlone) {
  install_shipped();
  server_.serve_bytes("/ok", "payload");
  server_.serve_status("/missing", 404);
  server_.serve_status("/teapot", 599);
  server_.serve_bytes("/empty", "");
  server_.serve_bytes("/empty-chunked", "", {.chunked = true});
  server_.serve_declared_length("/declared-too-large", kMaxEd2kBootstrapBytes + 1);
  server_.serve_endless("/endless");
  server_.redirect_chain("/hop", 6, "/ok");
  struct Row {
    std::string server_path;
    std::string nodes_url;
    std::string error;
  };
  // In the first five rows the server list fails; in the last three it downloads and the nodes URL
  // fails. The last three matter most for atomicity: one good file is on hand, yet neither working
  // copy may change. Status 599 has no standard reason phrase, so its message carries a
  // placeholder.
  const Row rows[] = {
      {"/missing", server_.url("/ok"), "ED2K bootstrap file returned HTTP 404 Not Found"},
      {"/teapot", server_.url("/ok"),
       "ED2K bootstrap file returned HTTP 599 <unknown status code>"},
      {"/empty", server_.url("/ok"), "Invalid ED2K bootstrap file size: 0"},
      {"/empty-chunked", server_.url("/ok"), "Invalid ED2K bootstrap file size: 0"},
      {"/declared-too-large", server_.url("/ok"), "Invalid ED2K bootstrap file size: 16777217"},
      {"/ok", "ftp://127.0.0.1/nodes.dat", "ED2K bootstrap URL must use HTTP or HTTPS"},
      {"/ok", "nodes.dat", "Invalid ED2K bootstrap URL: relative URL without a base"},
      {"/ok", server_.url("/missing"), "ED2K bootstrap file returned HTTP 404 Not Found"},
  };
  for (const auto& [server_path, nodes_url, error] : rows) {
    SCOPED_TRACE(server_path + " " + nodes_url);
    auto synced = sync(server_path, nodes_url);
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error(), AppError::io(error));
    expect_shipped_copies_untouched();
    EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"nodes.dat", "server.met"}));
  }

  // A body that never ends stops as soon as it passes the limit.
  auto endless = sync("/endless", server_.url("/ok"));
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(endless.error().text().starts_with("Invalid ED2K bootstrap file size: "));
  // The prefix checked above is 34 characters long, so the rest is the byte count. How far it lies
  // past the limit is left open, and a lower bound is checked instead of a value.
  const auto received = std::stoull(endless.error().text().substr(34));
  EXPECT_GT(received, kMaxEd2kBootstrapBytes);

  // The chain has six hops and is entered at the first. Giving up on redirects counts as a fetch
  // failure, not as an HTTP status error, and the request count below shows that the chain's
  // target /ok was not reached.
  auto hops = sync("/hop/1", server_.url("/ok"));
  ASSERT_FALSE(hops.has_value());
  EXPECT_TRUE(hops.error().text().starts_with("Failed to fetch ED2K bootstrap file: "))
      << hops.error().text();

  // Only the three rows whose first file is /ok fetch it: the second URL is
  // checked after the first download, and a failed first download stops there.
  EXPECT_EQ(server_.request_count("/ok"), 3u);
  expect_shipped_copies_untouched();
}

TEST_F(Ed2kSyncTest, AcceptsExactlySixteenMebibytes) {
  // The limit is inclusive: 16777216 bytes pass here, while 16777217 are refused in the failure
  // rows. The one-byte second file is the smallest size accepted, since 0 is refused there too.
  const std::string big(kMaxEd2kBootstrapBytes, 'b');
  server_.serve_bytes("/big", big);
  server_.serve_bytes("/one", "1");
  auto synced = sync("/big", server_.url("/one"));
  ASSERT_TRUE(synced.has_value()) << synced.error().to_string();
  EXPECT_EQ(synced->server_met_size, kMaxEd2kBootstrapBytes);
  EXPECT_EQ(synced->nodes_dat_size, 1u);
}

TEST_F(Ed2kSyncTest, UnreachableServerIsAFetchFailure) {
  // A port held by a bound socket that never listens: connections are refused,
  // and no other test can take the port meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zero initialisation leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back which port that was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/server.met";
  auto synced = run(sync_ed2k_bootstrap_files(*app_, url, url, std::nullopt));
  ASSERT_FALSE(synced.has_value());
  EXPECT_TRUE(synced.error().text().starts_with("Failed to fetch ED2K bootstrap file: "))
      << synced.error().text();
  ::close(fd);
}

TEST_F(Ed2kSyncTest, ConcurrentSyncsTakeTurns) {
  // The slow body keeps the downloads running long enough for the two syncs to overlap. Without
  // turns, one could disturb the files the other is still writing.
  server_.serve_slow("/server.met", std::string(64 * 1024, 's'), 512 * 1024);
  server_.serve_bytes("/nodes.dat", "n");
  auto first = std::async(std::launch::async,
                          [&] { return sync("/server.met", server_.url("/nodes.dat")); });
  auto second = std::async(std::launch::async,
                           [&] { return sync("/server.met", server_.url("/nodes.dat")); });
  // get() waits for the thread, so both syncs are finished before the files are read. The whole
  // body and the bare two names then show that no mixed or partial file remains.
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(testing::read_file(dir() / "server.met"), std::string(64 * 1024, 's'));
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"nodes.dat", "server.met"}));
}

}  // namespace
}  // namespace kestrune::commands
