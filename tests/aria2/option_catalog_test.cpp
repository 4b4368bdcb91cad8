// Which engine options an RPC call may carry.

#include "aria2/option_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kestrune::aria2 {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Name and value decide together. load-cookies is refused with a path but passes when empty; dir
// may be absolute while out may not; and .. is refused as a path component, as in a/../../up.bin,
// but not inside a name such as name..bin.
TEST(RpcOptionGuard, RefusesConfigurationFileOptionsNulBytesAndNamesOutsideTheDirectory) {
  struct Case {
    std::string name;
    // A text or a list of texts. One bad entry is enough to refuse a list, as 2=/abs behind the
    // acceptable 1=a.
    json value;
    bool refused;
  };
  // The s suffix is needed for the NUL rows: a plain literal converted to a string would end at
  // the NUL, and the characters behind it would be lost.
  const Case cases[] = {
      {"on-download-complete", "/bin/sh", true},
      {"on-bt-download-complete", "/bin/sh", true},
      {"save-session", "/home/u/.bashrc", true},
      {"log", "/home/u/.profile", true},
      {"input-file", "/tmp/list", true},
      {"dht-file-path6", "/tmp/d", true},
      {"save-cookies", "/tmp/c", true},
      {"load-cookies", "/tmp/c", true},
      {"netrc-path", "/tmp/n", true},
      {"server-stat-if", "/tmp/s", true},
      {"certificate", "/tmp/c.pem", true},
      {"private-key", "/tmp/k.pem", true},
      {"ca-certificate", "/tmp/ca.pem", true},
      {"rpc-listen-all", "true", true},
      {"rpc-save-upload-metadata", "true", true},
      {"stop-with-process", "1", true},
      {"state-dir", "/tmp", true},
      {"out", "../up.bin", true},
      {"out", "a/../../up.bin", true},
      {"out", "/etc/passwd", true},
      {"out", "..", true},
      {"index-out", "1=../x", true},
      {"index-out", json::array({"1=a", "2=/abs"}), true},
      {"dir", "/tmp/a\0b"s, true},
      {"header", json::array({"X: a\0b"s}), true},
      {"out\0x"s, "a", true},
      // What the program sends.
      {"dir", "/home/u/Downloads", false},
      {"out", "name.bin", false},
      {"out", "sub/name..bin", false},
      {"out", "", false},
      {"index-out", "1=sub/a.bin", false},
      {"header", json::array({"Cookie: a=b"}), false},
      {"log-level", "debug", false},
      {"max-tries", "0", false},
      {"pause", "true", false},
      {"load-cookies", "", false},  // media probes clear the cookie file
      // The block-list service names its list; the engine takes and drops it.
      {"bt-peer-blocklist", "/home/u/.local/share/k/peer-blocklist.txt", false},
  };
  for (const auto& [name, value, refused] : cases) {
    SCOPED_TRACE(name + "=" + value.dump());
    const auto refusal = refuse_rpc_option(name, value);
    EXPECT_EQ(refusal.has_value(), refused) << refusal.value_or("");
    // For a name with a NUL only the refusal itself is required, not how the text shows that name.
    if (refusal && name.find('\0') == std::string::npos) {
      // The text names the option.
      EXPECT_NE(refusal->find("Option " + name + " "), std::string::npos) << *refusal;
    }
  }
  // The set holds an allowed option and a refused one; the result is the single text for
  // save-session.
  EXPECT_EQ(*refuse_rpc_options(json{{"pause", "true"}, {"save-session", "/x"}}),
            "Option save-session is refused: it names a file the engine writes or reads; only "
            "the engine's configuration file may set it");
  // Options are the members of an object. The same name as an array element is no option, so
  // nothing is refused.
  EXPECT_FALSE(refuse_rpc_options(json::array({"save-session"})).has_value());
}

// Keeps two lists from drifting apart: an option that can be changed while the engine runs must
// not be one that only the configuration file may set.
TEST(RpcOptionGuard, NeverRefusesAnOptionTheSettingsSendToARunningEngine) {
  const json catalog = json::parse(engine_option_catalog_json());
  for (const auto& entry : catalog["engineOptions"]) {
    // The conversion to text throws if a catalog entry is not a string, which fails the test.
    const std::string name = entry;
    if (is_non_hot_reloadable(name)) continue;  // given to a new engine by its configuration
    SCOPED_TRACE(name);
    EXPECT_FALSE(conf_only_option(name).has_value());
  }
}

}  // namespace
}  // namespace kestrune::aria2
