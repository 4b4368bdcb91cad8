#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/updater/minisign.h"
#include "support/fixtures.h"

namespace kestrune::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Throw-away key pairs and signatures made with the minisign tool.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_key("a");
    make_key("b");
    write_file(package(), "package bytes \x01\x02 v2.1.0");
  }
  void make_key(const std::string& name) {
    const auto cmd = "minisign -G -W -q -p '" + (dir() / (name + ".pub")).string() + "' -s '" +
                     (dir() / (name + ".key")).string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string sign(const std::string& key, bool legacy = false) {
    const auto sig = dir() / "package.minisig";
    const auto cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                     (dir() / (key + ".key")).string() + "' -t 'kestrune 2.1.0' -x '" +
                     sig.string() + "' -m '" + package().string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(sig);
  }
  MinisignPublicKey key(const std::string& name) {
    auto k = parse_minisign_public_key(read_file(dir() / (name + ".pub")));
    EXPECT_TRUE(k);
    return *k;
  }
  fs::path dir() const { return tmp_.path(); }
  fs::path package() const { return dir() / "package.AppImage"; }

  testing::TempDir tmp_;
};

TEST_F(MinisignTest, GoodPrehashedAndLegacySignaturesVerify) {
  const auto data = bytes_of(read_file(package()));
  auto ok = verify_minisign(key("a"), sign("a"), data);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, "kestrune 2.1.0");
  auto legacy = verify_minisign(key("a"), sign("a", true), data);
  ASSERT_TRUE(legacy) << legacy.error().to_string();
  // The configuration carries the Base64 form of the whole key file; signatures
  // in manifests come Base64-encoded too.
  const auto pub = read_file(dir() / "a.pub");
  std::string b64(4 * (pub.size() + 2) / 3 + 4, '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(pub.data()),
                    pub.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  auto wrapped = parse_minisign_public_key(b64);
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(verify_minisign(*wrapped, sign("a"), data));
}

TEST_F(MinisignTest, WrongKeyTamperedPackageAndTamperedCommentFail) {
  const auto data = bytes_of(read_file(package()));
  const auto sig = sign("a");
  auto wrong = verify_minisign(key("b"), sig, data);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "Updater error: The signature was made with a different key");

  auto tampered_data = data;
  tampered_data.back() ^= 1;
  auto bad = verify_minisign(key("a"), sig, tampered_data);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Updater error: Signature verification failed");

  std::string tampered_comment = sig;
  tampered_comment.replace(tampered_comment.find("kestrune 2.1.0"), 14, "kestrune 9.9.9");
  auto comment = verify_minisign(key("a"), tampered_comment, data);
  ASSERT_FALSE(comment);
  EXPECT_EQ(comment.error().to_string(), "Updater error: Trusted comment verification failed");

  EXPECT_FALSE(verify_minisign(key("a"), "untrusted comment: x\nnot base64\n", data));
  EXPECT_FALSE(parse_minisign_public_key("garbage"));
}

}  // namespace
}  // namespace kestrune::updater
