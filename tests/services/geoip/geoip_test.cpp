// Peer countries from a small MaxMind DB written by the test.

#include "services/geoip/geoip.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "shell/shell.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/fixtures.h"
#include "support/mmdb_writer.h"
#include "support/recording_shell.h"

namespace kestrune::geoip {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::vector<testing::MmdbNetwork> test_networks() {
  return {
      {"192.0.2.0/24",
       testing::country_record("FR", {{"en", "France"}, {"de", "Frankreich"}, {"zh-CN", "法国"}},
                               {{"en", "Europe"}, {"fr", "Europe (fr)"}})},
      {"198.51.100.0/24", testing::country_record("", {{"en", "Nowhere"}}, {{"en", "None"}})},
      {"10.0.0.0/8", testing::country_record("ZZ", {{"en", "Private"}}, json::object())},
      {"2001:db8::/32",
       testing::country_record("JP", {{"en", "Japan"}, {"ja", "日本"}}, {{"en", "Asia"}})},
  };
}

class GeoIpTest : public testing::SandboxTest {
 protected:
  // Writes the networks to a database file and loads it as the application would, so the tests
  // cover the file format too. The file name is fixed: a second call in the same test would
  // overwrite the database behind the first state.
  GeoIpState open(const std::vector<testing::MmdbNetwork>& networks,
                  testing::MmdbOptions options = {}) {
    const fs::path file = tmp_.path() / "test.mmdb";
    testing::write_mmdb(file, networks, options);
    return GeoIpState{load_geoip_database(file)};
  }
};

TEST_F(GeoIpTest, LooksUpCountriesInTheChosenLanguage) {
  // The capture has to exist before the database is opened, because the message checked below is
  // logged during loading.
  testing::CapturedLog log;
  const GeoIpState state = open(test_networks());
  ASSERT_TRUE(state.reader);
  EXPECT_TRUE(
      log.contains("geoip: database loaded (type=Kestrune-Test-Country, build_epoch=1700000000)"));

  // The fallback to English works field by field: there is no French country name, so "France" is
  // the English entry, while the continent does come from the French one.
  const json fr =
      json{{"country_code", "FR"}, {"country_name", "France"}, {"continent", "Europe (fr)"}};
  EXPECT_EQ(lookup_peer_ips(state, {"192.0.2.7"}, "fr"), json({{"192.0.2.7", fr}}));
  EXPECT_EQ(lookup_peer_ips(state, {"192.0.2.7"}, "de")["192.0.2.7"]["country_name"], "Frankreich");
  // The one Chinese entry in the record is "zh-CN", and "zh-TW" is answered from it instead of
  // falling back to English.
  EXPECT_EQ(lookup_peer_ips(state, {"192.0.2.7"}, "zh-TW")["192.0.2.7"]["country_name"], "法国");
  // A region after the language is not a listed locale: English names.
  EXPECT_EQ(lookup_peer_ips(state, {"192.0.2.7"}, "fr-FR")["192.0.2.7"]["continent"], "Europe");
  EXPECT_EQ(lookup_peer_ips(state, {"2001:db8::1"}, "ja"),
            json({{"2001:db8::1",
                   {{"country_code", "JP"}, {"country_name", "日本"}, {"continent", "Asia"}}}}));
  // A private address gets what the database holds for it; no names is empty text.
  EXPECT_EQ(lookup_peer_ips(state, {"10.1.2.3"}, "de")["10.1.2.3"]["continent"], "");
}

TEST_F(GeoIpTest, BadOrUnknownAddressesHaveNoKey) {
  const GeoIpState state = open(test_networks());
  const std::vector<std::string> ips = {
      "192.0.2.1",        "192.0.2.1",     " 192.0.2.1",  "192.0.2.1:6881", "1.2.3",
      "::ffff:999.1.1.1", "010.0.2.1",     "203.0.113.1", "198.51.100.1",   "",
      "2001:db9::1",      "[2001:db8::1]", "fe80::1%eth0"};
  const json reply = lookup_peer_ips(state, ips, "en");
  EXPECT_EQ(reply.size(), 1u) << reply.dump();
  EXPECT_TRUE(reply.contains("192.0.2.1"));
  // An empty list is a valid question with an empty answer.
  EXPECT_TRUE(lookup_peer_ips(state, {}, "en").empty());
}

TEST_F(GeoIpTest, ManyAddressesInOneCall) {
  const GeoIpState state = open(test_networks());
  std::vector<std::string> ips;
  // i % 300 gives last parts from 0 to 299. Those from 256 up are not addresses, and the repeats
  // fall on the same key, so 10,000 inputs leave 256 keys.
  for (int i = 0; i < 10'000; ++i) ips.push_back("192.0.2." + std::to_string(i % 300));
  EXPECT_EQ(lookup_peer_ips(state, ips, "en").size(), 256u);
}

TEST_F(GeoIpTest, Ipv4OnlyDatabaseSkipsIpv6) {
  // Just the first network is taken, since the list also holds an IPv6 one, which has no place in
  // a version 4 tree.
  std::vector<testing::MmdbNetwork> v4 = {test_networks()[0]};
  testing::MmdbOptions options;
  options.ip_version = 4;
  const GeoIpState state = open(v4, options);
  ASSERT_TRUE(state.reader);
  const json reply = lookup_peer_ips(state, {"192.0.2.9", "2001:db8::1", "::ffff:192.0.2.9"}, "en");
  EXPECT_EQ(reply.size(), 1u) << reply.dump();
  EXPECT_TRUE(reply.contains("192.0.2.9"));
}

TEST_F(GeoIpTest, CorruptOrMissingDatabaseWarnsOnceAndAnswersEmpty) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
  };
  for (const auto& [name, content] :
       std::vector<Case>{{"missing", ""}, {"corrupt", "not a database"}}) {
    SCOPED_TRACE(name);
    const fs::path file = tmp_.path() / (std::string(name) + ".mmdb");
    if (!content.empty()) testing::write_file(file, content);
    // A new capture for each case keeps the count below at one; a shared one would still hold the
    // warning from the case before.
    testing::CapturedLog log;
    const GeoIpState state{load_geoip_database(file)};
    // A failed load still gives a state, just without a reader, and lookups on it must answer
    // empty instead of failing.
    EXPECT_FALSE(state.reader);
    EXPECT_EQ(log.messages("geoip: database unavailable — open: ").size(), 1u);
    EXPECT_TRUE(lookup_peer_ips(state, {"192.0.2.1"}, "en").empty());
  }
}

class GeoIpStartupTest : public testing::AppTest {};

TEST_F(GeoIpStartupTest, StartupOpensTheResourceAndTheCommandUsesIt) {
  // A resource directory of the test's own, holding the test database.
  const fs::path resources = tmp_.path() / "resources";
  fs::create_directories(resources);
  testing::write_mmdb(resources / std::string(kGeoIpResource), test_networks());
  // The shell decides where the application looks for resources, so the test builds its own shell
  // and App around this directory instead of using the fixture's.
  testing::RecordingShell shell(ShellPaths::under(tmp_.path() / "home", resources));
  App app(shell, *runtime_);
  testing::CapturedLog log;
  open_geoip_database(app);
  ASSERT_NE(app.state<GeoIpState>(), nullptr);
  EXPECT_TRUE(log.contains("geoip: loading database from " +
                           (resources / std::string(kGeoIpResource)).string()));
  commands::CommandTable table;
  commands::register_all_commands(table);
  // Goes through the command table, so argument reading and the state lookup are covered as well.
  // "1.2.3" is not an address and gets no key, hence the size of 1 below.
  const json reply = testing::call_command_ok(app, table, "lookup_peer_ips",
                                              {{"ips", {"192.0.2.1", "1.2.3"}}, {"locale", "en"}});
  EXPECT_EQ(reply["192.0.2.1"]["country_code"], "FR");
  EXPECT_EQ(reply.size(), 1u);
  // A missing argument is the IPC layer's refusal.
  auto missing = testing::call_command(app, table, "lookup_peer_ips", {{"ips", json::array()}});
  // The call above leaves out "locale". The list being empty does not excuse it: the arguments are
  // refused before any lookup.
  EXPECT_FALSE(missing.has_value());
}

TEST_F(GeoIpStartupTest, NoDatabaseShippedMeansEmptyAnswers) {
  const fs::path resources = tmp_.path() / "empty-resources";
  fs::create_directories(resources);
  testing::RecordingShell shell(ShellPaths::under(tmp_.path() / "home", resources));
  App app(shell, *runtime_);
  testing::CapturedLog log;
  open_geoip_database(app);
  // The state is registered even when no database could be opened. That lets the command below
  // reply with an empty object instead of an error.
  ASSERT_NE(app.state<GeoIpState>(), nullptr);
  EXPECT_EQ(log.messages("geoip: database unavailable — ").size(), 1u);
  commands::CommandTable table;
  commands::register_all_commands(table);
  EXPECT_EQ(testing::call_command_ok(app, table, "lookup_peer_ips",
                                     {{"ips", {"192.0.2.1"}}, {"locale", "en"}}),
            json::object());
}

TEST_F(GeoIpTest, ADatabaseOfCodesAloneGetsItsNamesFromTheLocaleData) {
  // The layout DB-IP's lite database is published in: a flat country code.
  const auto code = [](const char* iso) { return json{{"country_code", iso}}; };
  const GeoIpState state = open({{"192.0.2.0/25", code("DE")},
                                 {"192.0.2.128/25", code("BR")},
                                 {"198.51.100.0/25", code("MX")},
                                 {"198.51.100.128/25", code("AQ")},
                                 {"203.0.113.0/24", code("JP")}});
  ASSERT_TRUE(state.reader);
  struct Case {
    const char* ip;
    const char* locale;
    json expected;
  };
  // The database holds neither names nor continents, so both have to be derived from the code and
  // the locale. Antarctica is the case where country and continent share a name.
  const std::vector<Case> cases = {
      {"192.0.2.1",
       "en",
       {{"country_code", "DE"}, {"country_name", "Germany"}, {"continent", "Europe"}}},
      {"192.0.2.1",
       "de",
       {{"country_code", "DE"}, {"country_name", "Deutschland"}, {"continent", "Europa"}}},
      {"192.0.2.1",
       "zh-TW",
       {{"country_code", "DE"}, {"country_name", "德国"}, {"continent", "欧洲"}}},
      {"192.0.2.200",
       "en",
       {{"country_code", "BR"}, {"country_name", "Brazil"}, {"continent", "South America"}}},
      {"198.51.100.7",
       "en",
       {{"country_code", "MX"}, {"country_name", "Mexico"}, {"continent", "North America"}}},
      {"198.51.100.200",
       "en",
       {{"country_code", "AQ"}, {"country_name", "Antarctica"}, {"continent", "Antarctica"}}},
      {"203.0.113.9",
       "ja",
       {{"country_code", "JP"}, {"country_name", "日本"}, {"continent", "アジア"}}},
      // A locale outside the names languages reads English.
      {"203.0.113.9",
       "fr-FR",
       {{"country_code", "JP"}, {"country_name", "Japan"}, {"continent", "Asia"}}},
  };
  for (const auto& [ip, locale, expected] : cases) {
    SCOPED_TRACE(std::string(ip) + " " + locale);
    EXPECT_EQ(lookup_peer_ips(state, {ip}, locale), json({{ip, expected}}));
  }
}

TEST_F(GeoIpTest, TheShippedDatabaseKnowsWellKnownAddresses) {
  const fs::path shipped = testing::test_resource_dir() / std::string(kGeoIpResource);
  if (!fs::exists(shipped)) {
    GTEST_SKIP() << shipped << " is not there: scripts/install-deps.sh fetches it";
  }
  const GeoIpState state{load_geoip_database(shipped)};
  ASSERT_TRUE(state.reader);
  // Checked first because the last address asked for below is an IPv6 one, which a version 4
  // database would leave out.
  EXPECT_TRUE(state.reader->has_ipv6());
  const json reply = lookup_peer_ips(
      state, {"8.8.8.8", "193.0.6.139", "200.160.2.3", "202.12.27.33", "2001:4860:4860::8888"},
      "en");
  // This must stop the test on a miss: reply is const, and operator[] on a const json object
  // requires the key to exist.
  ASSERT_EQ(reply.size(), 5u) << reply.dump();
  EXPECT_EQ(reply["8.8.8.8"], json({{"country_code", "US"},
                                    {"country_name", "United States"},
                                    {"continent", "North America"}}));
  EXPECT_EQ(reply["193.0.6.139"]["country_code"], "NL");  // RIPE NCC, Amsterdam
  EXPECT_EQ(reply["193.0.6.139"]["continent"], "Europe");
  EXPECT_EQ(reply["200.160.2.3"]["country_code"], "BR");   // NIC.br
  EXPECT_EQ(reply["202.12.27.33"]["country_code"], "JP");  // M root server, Tokyo
  // Asks for some code and not a certain one, so the test does not depend on the country the
  // database gives this address.
  EXPECT_FALSE(reply["2001:4860:4860::8888"]["country_code"].get<std::string>().empty());
}

}  // namespace
}  // namespace kestrune::geoip
