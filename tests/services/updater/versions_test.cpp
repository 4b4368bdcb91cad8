/*
 * Pins down how versions are ranked and how an offer is picked from the channels' candidates,
 * along with the channel names and the form in which an endpoint may be logged. Text that is not
 * SemVer never counts as newer, and selection builds on the same rule, so such a candidate is
 * passed over.
 */
#include "services/updater/versions.h"

#include <gtest/gtest.h>

namespace kestrune::updater {
namespace {

TEST(UpdateChannel, BetaOnlyForTheExactText) {
  EXPECT_EQ(parse_update_channel("beta"), UpdateChannel::Beta);
  // Matching is exact, without trimming or case folding, and whatever does not match falls back to
  // stable.
  for (const char* t : {"Beta", " beta", "beta ", "", "stable", "nightly"}) {
    EXPECT_EQ(parse_update_channel(t), UpdateChannel::Stable) << t;
  }
  EXPECT_EQ(manifest_name(UpdateChannel::Stable), "latest.json");
  EXPECT_EQ(manifest_name(UpdateChannel::Beta), "beta.json");
  // Beta users are offered stable releases too. Stable comes first in the list.
  EXPECT_EQ(channels_to_consult(UpdateChannel::Beta),
            (std::vector{UpdateChannel::Stable, UpdateChannel::Beta}));
  EXPECT_EQ(channels_to_consult(UpdateChannel::Stable), (std::vector{UpdateChannel::Stable}));
}

TEST(SemVer, PrecedenceAndLeadingV) {
  // newer means that a ranks strictly above b, so equal versions give false.
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"2.1.0", "2.0.9", true},
      {"v2.1.0", "2.1.0", false},  // equal after stripping "v"
      {"vv2.1.1", "v2.1.0", true},
      {"2.1.0", "2.1.0-beta.1", true},  // release above its pre-release
      {"2.1.0-beta.2", "2.1.0-beta.1", true},
      {"2.1.0-beta.10", "2.1.0-beta.9", true},  // numeric identifiers compare as numbers
      {"2.1.0-beta", "2.1.0-1", true},          // alphanumeric above numeric
      {"2.1.0-alpha.1", "2.1.0-alpha", true},   // more identifiers rank higher
      {"2.1.0+build.5", "2.1.0", false},        // build metadata does not count
      {"10.0.0", "9.99.99", true},
      {"2.1", "2.0.0", false},  // not SemVer: never newer
      {"2.1.0.1", "2.0.0", false},
      {"02.1.0", "2.0.0", false},
      {"2.1.0-01", "2.0.0", false},
      {"3.0.0", "latest", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(SelectUpdateOffer, HighestNewerWinsAndStableWinsTies) {
  using C = UpdateCandidate;
  const auto S = UpdateChannel::Stable;
  const auto B = UpdateChannel::Beta;
  // The result is an index into the candidate list, not a version. Here 2.1.0 outranks its own
  // pre-release, so index 0 wins.
  EXPECT_EQ(select_update_offer({C{"2.1.0", S}, C{"2.1.0-beta.1", B}}, "2.0.0"), 0U);
  EXPECT_EQ(select_update_offer({C{"2.1.0", S}, C{"2.2.0-beta.1", B}}, "2.0.0"), 1U);
  // Equal once the "v" is ignored; the stable candidate takes the tie.
  EXPECT_EQ(select_update_offer({C{"2.1.0", S}, C{"v2.1.0", B}}, "2.0.0"), 0U);
  EXPECT_EQ(select_update_offer({C{"2.1.0-beta.1", B}}, "2.0.0"), 0U);
  // One candidate equals the current version and the other is not SemVer, so neither is newer.
  EXPECT_EQ(select_update_offer({C{"2.0.0", S}, C{"two", B}}, "2.0.0"), std::nullopt);
  EXPECT_EQ(select_update_offer({}, "2.0.0"), std::nullopt);
}

// Only scheme, host and a non-default port survive: port 443 vanishes for https, and a password
// without a user name is still redacted.
TEST(DescribeEndpointForLog, NeverShowsCredentialsOrPaths) {
  struct Case {
    std::optional<std::string> in;
    const char* out;
  } cases[] = {
      {std::nullopt, "disabled"},
      {"", "disabled"},
      // The URL standard reads "host:port" as scheme and opaque path.
      {"proxy.local:3128", "proxy.local://invalid-host"},
      {"not a url", "invalid"},
      {"http://user:pw@proxy.local:3128/p?q=1#f", "http://[REDACTED]@proxy.local:3128"},
      {"http://:pw@proxy.local/", "http://[REDACTED]@proxy.local"},
      {"https://proxy.local:443", "https://proxy.local"},
      {"socks5://10.0.0.1:1080", "socks5://10.0.0.1:1080"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_endpoint_for_log(c.in), c.out) << c.in.value_or("<none>");
}

}  // namespace
}  // namespace kestrune::updater
