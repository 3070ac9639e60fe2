#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/random.h"
#include "support/private_bus.h"
#include "support/test_util.h"

namespace {

using Blob = std::vector<std::uint8_t>;

constexpr std::size_t kOverhead = 1 + 12 + 16;

// Only inside the test session (its own bus and unlocked keyring): never the
// keyring of the person running the tests.
bool InTestSession() {
  return std::getenv("CV_IN_TEST_SESSION") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

// Each test seals under a key of its own description, so tests running side by
// side never disturb each other's keys; the key is removed afterwards.
class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InTestSession()) {
      GTEST_SKIP() << "needs the test session's keyring: run inside scripts/with-test-session.sh";
    }
    unsigned char r[8];
    ASSERT_TRUE(cv::platform::RandomBytes(r, sizeof r));
    description_ = "cvtest data protection " + std::to_string(getpid());
    for (unsigned char c : r) description_ += "0123456789abcdef"[c & 15];
  }
  void TearDown() override {
    if (!description_.empty()) cv::platform::ForgetProtectionKey(description_);
  }

  Blob Seal(const std::string& plaintext) {
    Blob blob;
    std::string error;
    EXPECT_TRUE(cv::platform::ProtectData(plaintext, description_, &blob, &error)) << error;
    return blob;
  }
  std::optional<std::string> Open(const Blob& blob) {
    std::string plaintext;
    if (!cv::platform::UnprotectData(blob, description_, &plaintext)) return std::nullopt;
    return plaintext;
  }

  std::string description_;
};

TEST_F(DataProtectionTest, RoundTripsAnyBytes) {
  const std::vector<std::string> rows = {
      "",
      "alice\npassword",
      std::string("nul\0inside\n\r\xff", 14),
      std::string(1 << 20, 'x'),
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Blob blob = Seal(rows[i]);
    ASSERT_EQ(blob.size(), kOverhead + rows[i].size()) << "row " << i;
    EXPECT_EQ(blob[0], 1) << "row " << i;
    EXPECT_EQ(Open(blob), rows[i]) << "row " << i;
  }
}

TEST_F(DataProtectionTest, SealsDifferentlyEachTimeAndHidesThePlaintext) {
  const std::string secret = "correct horse battery staple";
  Blob a = Seal(secret);
  Blob b = Seal(secret);
  EXPECT_NE(a, b);
  std::string text(a.begin(), a.end());
  EXPECT_EQ(text.find("horse"), std::string::npos);
}

TEST_F(DataProtectionTest, EveryChangedByteIsRefused) {
  const Blob blob = Seal("alice\nsecret");
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80}) {
      Blob damaged = blob;
      damaged[i] ^= mask;
      EXPECT_FALSE(Open(damaged)) << "byte " << i << " mask " << int(mask);
    }
  }
  Blob shorter(blob.begin(), blob.end() - 1);
  EXPECT_FALSE(Open(shorter));
  Blob longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(Open(longer));
  EXPECT_FALSE(Open(Blob{}));
  EXPECT_FALSE(Open(Blob(kOverhead - 1, 1)));
  EXPECT_EQ(Open(blob), "alice\nsecret");
}

TEST_F(DataProtectionTest, BlobOfAReplacedKeyDoesNotOpen) {
  const Blob old = Seal("under the first key");
  std::string error;
  ASSERT_TRUE(cv::platform::ForgetProtectionKey(description_, &error)) << error;
  EXPECT_FALSE(Open(old)) << "no key at all";
  const Blob fresh = Seal("under the second key");
  EXPECT_FALSE(Open(old));
  EXPECT_EQ(Open(fresh), "under the second key");
}

TEST_F(DataProtectionTest, KeyOfAnotherDescriptionDoesNotOpen) {
  const Blob blob = Seal("mine");
  const std::string other = description_ + " other";
  Blob otherBlob;
  ASSERT_TRUE(cv::platform::ProtectData("theirs", other, &otherBlob));
  std::string plaintext;
  EXPECT_FALSE(cv::platform::UnprotectData(blob, other, &plaintext));
  EXPECT_TRUE(plaintext.empty());
  EXPECT_FALSE(Open(otherBlob));
  cv::platform::ForgetProtectionKey(other);
}

// Runs `check` in a fresh copy of this test program whose session bus is a
// private one, so that no connection made earlier in this process is reused.
// The statement's exit code 0 means success.
void ExpectInPrivateBus(const std::string& activatableSecretsExec, void (*check)(),
                        const char* stderrPattern) {
  std::optional<cvtest::PrivateBus> bus;
  std::optional<cvtest::ScopedEnv> busEnv;
  if (std::getenv("CVTEST_CHILD_OF_PRIVATE_BUS") == nullptr) {
    bus.emplace(activatableSecretsExec);
    ASSERT_TRUE(bus->ok()) << bus->error();
    busEnv.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address());
  }
  cvtest::ScopedEnv marker("CVTEST_CHILD_OF_PRIVATE_BUS", "1");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), stderrPattern);
}

TEST(DataProtectionNoServiceTest, ProtectFailsWhenNothingProvidesTheSecretService) {
  ExpectInPrivateBus(
      "",
      [] {
        Blob blob{1, 2, 3};
        std::string error;
        bool sealed = cv::platform::ProtectData("alice\npw", "cvtest no service", &blob, &error);
        std::string plaintext = "x";
        bool opened = cv::platform::UnprotectData(Blob(40, 1), "cvtest no service", &plaintext);
        fprintf(stderr, "protect error: %s\n", error.c_str());
        std::_Exit(!sealed && blob.empty() && !opened && plaintext.empty() ? 0 : 1);
      },
      "protect error: no secret service");
}

TEST(DataProtectionNoServiceTest, ProtectGivesUpOnAServiceThatNeverAnswers) {
  // The bus starts this command for the Secret Service and waits for it to
  // claim the name, which it never does; the call must end on its own bound.
  ExpectInPrivateBus(
      "/bin/sleep 15",
      [] {
        Blob blob;
        std::string error;
        bool sealed = cv::platform::ProtectData("alice\npw", "cvtest hung service", &blob, &error);
        fprintf(stderr, "protect error: %s\n", error.c_str());
        std::_Exit(!sealed && blob.empty() ? 0 : 1);
      },
      "protect error: no secret service: the keyring did not answer in time");
}

}  // namespace
