#include "services/config/config_json.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace kestrune::config {
namespace {

TEST(ConfigJsonDirectRead, ReadsConfigFromTheDataDirectory) {
  const std::pair<std::map<std::string, std::string>, std::string> rows[] = {
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}},
       "/xdg/dev.morrowvale.kestrune/config.json"},
      {{{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/dev.morrowvale.kestrune/config.json"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.local/share/dev.morrowvale.kestrune/config.json"},
  };
  for (const auto& [vars, path] : rows) {
    SCOPED_TRACE(path);
    std::vector<fs::path> asked;
    ConfigSource source{[&](const std::string& n) -> std::optional<std::string> {
                          auto it = vars.find(n);
                          return it == vars.end() ? std::nullopt : std::optional(it->second);
                        },
                        [&](const fs::path& p) -> std::optional<std::string> {
                          asked.push_back(p);
                          return R"({"a":1})";
                        }};
    auto config = read_config_json_directly(source);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(asked, std::vector<fs::path>{fs::path(path)});
  }
}

}  // namespace
}  // namespace kestrune::config
