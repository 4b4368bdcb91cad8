/*
 * Checks how the updater turns manifest text into an offer and how it formats a manifest's date,
 * using in-memory strings only. Both tests also feed in malformed input, which must give an empty
 * result or an error.
 */
#include "services/updater/updater.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune::updater {
namespace update_date_test {

TEST(FormatUpdateDate, ShowsTheManifestDateWithItsOwnOffset) {
  struct Row {
    const char* in;
    std::optional<std::string> out;
  };
  // The time stays in its own offset instead of being converted to UTC. The hour loses its leading
  // zero, and the fraction loses trailing zeros but keeps one digit: ".120" becomes ".12", and no
  // fraction becomes ".0".
  const Row rows[] = {
      {"2025-03-01T08:05:00Z", "2025-03-01 8:05:00.0 +00:00:00"},
      {"2025-03-01T18:05:09.120+02:00", "2025-03-01 18:05:09.12 +02:00:00"},
      {"2025-12-31t00:00:00.000000001-05:30", "2025-12-31 0:00:00.000000001 -05:30:00"},
      {"2025-03-01 08:05:00.500z", "2025-03-01 8:05:00.5 +00:00:00"},
      {"2025-03-01T08:05:00", std::nullopt},   // no offset
      {"2025-13-01T08:05:00Z", std::nullopt},  // no month 13
      {"2025-03-01T08:05:00.Z", std::nullopt},
      {"1 March 2025", std::nullopt},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(format_update_date(in), out);
  }
}

// There are three outcomes to tell apart: an error for an unusable manifest, success without an
// offer, and success with one.
TEST(ReadManifest, OffersOnlyWhatIsNotKnownToBeOlderAndNeedsThisPlatform) {
  UpdaterSettings s;
  s.current_version = "2.0.0";
  s.target = "linux-x86_64";
  s.pubkey = "key";
  const auto manifest = [](const char* version) {
    return std::string(R"({"version":")") + version +
           R"(","notes":"n","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})";
  };
  auto offer = read_manifest(manifest("2.0.1"), s);
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->download_url, "https://h/p");
  EXPECT_EQ((*offer)->current_version, "2.0.0");
  EXPECT_EQ((*offer)->notes, "n");
  EXPECT_EQ((*offer)->pubkey, "key");
  // Equal to the running version once the "v" is ignored, so the read succeeds but offers nothing.
  auto same = read_manifest(manifest("v2.0.0"), s);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // Not SemVer: passed on; the check's selection drops it.
  auto odd = read_manifest(manifest("nightly"), s);
  ASSERT_TRUE(odd && *odd);
  // The entries that carry a version name 3.0.0, which is newer than 2.0.0, so their refusal comes
  // from the missing or malformed part. The last one is complete except for its unreadable
  // pub_date.
  for (const char* bad : {"[]", "{}", R"({"version":"3.0.0"})",
                          R"({"version":"3.0.0","platforms":{"darwin-aarch64":{}}})",
                          R"({"version":"3.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
                          R"({"version":"3.0.0","pub_date":"soon","platforms":{"linux-x86_64":)"
                          R"({"url":"u","signature":"s"}}})"}) {
    EXPECT_FALSE(read_manifest(bad, s)) << bad;
  }
}

}  // namespace update_date_test
}  // namespace kestrune::updater
