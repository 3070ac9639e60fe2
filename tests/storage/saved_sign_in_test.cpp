/*
 * Checks how one user name and password are saved as a sealed file, loaded again and deleted.
 * SaveSignIn joins the two with an LF, seals them and writes saved_login.dat in the data folder;
 * LoadSavedSignIn opens the blob and splits it, or gives nothing when any step fails. The fixture
 * points XDG_DATA_HOME at a temporary folder, where tests plant blobs, links and odd files under
 * the name the code will read. Those tests need the keyring of a test session and are skipped
 * without it, while the last one runs on a private bus that has no secret service.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/data_protection.h"
#include "storage/user_files.h"
#include "support/private_bus.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using SignIn = std::pair<std::string, std::string>;

// The description selects the sealing key. It must match the one LoadSavedSignIn uses, or the
// hand-sealed blobs below would not open and the rows that expect a pair would fail.
constexpr char kDescription[] = "Corvessa Vevururovaz Launcher sign-in";

// Both variables are required, because an ordinary desktop session also has a bus address, and
// there the keyring would be the user's own.
bool InTestSession() {
  return std::getenv("CV_IN_TEST_SESSION") != nullptr && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

std::string ReadAll(const fs::path& p) { return cvtest::ReadFileText(p); }

// Every byte of every file under `folder`, for checking that a secret never
// reaches the disk.
std::string EverythingUnder(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  // The error-code forms end the walk quietly at the first failure, so the result may be partial
  // or empty. A caller that searches it for a secret must first check that it holds something.
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) all += ReadAll(it->path());
  }
  return all;
}

// Saved sign-in against the test session's real keyring; each test with its
// own data folder.
class SavedSignInTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (!InTestSession()) {
      GTEST_SKIP() << "needs the test session's keyring: run inside scripts/with-test-session.sh";
    }
  }
  fs::path DataFolder() const { return data_.path() / "CorvessaVevururovazLauncher"; }
  fs::path File() const { return DataFolder() / "saved_login.dat"; }
  std::vector<std::uint8_t> ReadBlob() const {
    std::string s = ReadAll(File());
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }
  // Creates the data folder when needed, so a test can plant a blob without saving first. The
  // ASSERT ends this helper alone; the calling test goes on after a failure.
  void WriteBlob(const std::vector<std::uint8_t>& blob) {
    fs::create_directories(DataFolder());
    ASSERT_TRUE(cvtest::WriteFileText(File(), std::string(blob.begin(), blob.end())));
  }

  cvtest::TempDir data_;
  // Members are initialised in the order they are declared, and this one uses data_.str(), so it
  // must stay below data_.
  cvtest::ScopedEnv env_{"XDG_DATA_HOME", data_.str()};
};

TEST_F(SavedSignInTest, RoundTripKeepsAnLfInsideThePassword) {
  ASSERT_FALSE(fs::exists(DataFolder()));
  // The password has an LF in the middle and another at its end, so loading must split at the
  // first LF and trim nothing.
  const SignIn signIn{"alice", "Zebra-Quartz\nsecond line\n"};
  std::string error;
  ASSERT_TRUE(cv::SaveSignIn(signIn.first, signIn.second, &error)) << error;
  EXPECT_TRUE(fs::is_directory(DataFolder())) << "saving creates the data folder";
  EXPECT_EQ(cv::LoadSavedSignIn(), signIn);
  // The file is the blob alone: format byte, nonce, ciphertext, tag.
  EXPECT_EQ(fs::file_size(File()), 1 + 12 + signIn.first.size() + 1 + signIn.second.size() + 16);
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SavedSignInTest, PasswordIsNowhereInTheDataFolder) {
  const std::string password = "Quokka-7-Lantern";
  ASSERT_TRUE(cv::SaveSignIn("bob.builder", password));
  cv::AppendSeenAchievement("alpha:first_win");
  const std::string all = EverythingUnder(data_.path());
  // An empty text contains no secret either, so without this check the searches below could pass
  // having looked at nothing.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.find(password), std::string::npos);
  // Looking for the first word alone also catches a password that was stored in pieces.
  EXPECT_EQ(all.find("Quokka"), std::string::npos);
  EXPECT_EQ(all.find("bob.builder"), std::string::npos);
}

TEST_F(SavedSignInTest, NewSaveReplacesTheOld) {
  ASSERT_TRUE(cv::SaveSignIn("first.user", "a much longer first password"));
  ASSERT_TRUE(cv::SaveSignIn("second", "pw"));
  EXPECT_EQ(cv::LoadSavedSignIn(), SignIn("second", "pw"));
  // The plaintext is "second", an LF and "pw", which is 6 + 1 + 2 = 9 bytes, so the file has 38. A
  // tail of the longer first blob would make it larger.
  EXPECT_EQ(fs::file_size(File()), 1 + 12 + 9 + 16u);
}

TEST_F(SavedSignInTest, MissingOrEmptyFileIsNoSavedSignIn) {
  EXPECT_FALSE(cv::LoadSavedSignIn()) << "missing";
  WriteBlob({});
  EXPECT_FALSE(cv::LoadSavedSignIn()) << "zero bytes";
}

TEST_F(SavedSignInTest, DeleteRemovesTheFile) {
  ASSERT_TRUE(cv::SaveSignIn("alice", "pw"));
  cv::DeleteSavedSignIn();
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(cv::LoadSavedSignIn());
  cv::DeleteSavedSignIn();  // already gone: silent
}

// The plaintexts are sealed directly instead of through SaveSignIn, so each blob opens and the
// result depends on the split alone. The text "alice\npass\nword" splits at index 5 into "alice"
// and "pass\nword", and "alice\n\n" leaves a password of one LF. If either part is empty, there is
// no saved sign-in.
TEST_F(SavedSignInTest, PlaintextMustHoldAnLfAndTwoNonEmptyParts) {
  struct Row {
    const char* name;
    std::string plaintext;
    std::optional<SignIn> expected;
  };
  const std::vector<Row> rows = {
      {"no LF", "alicepassword", std::nullopt},
      {"empty user name", "\npassword", std::nullopt},
      {"empty password", "alice\n", std::nullopt},
      {"only an LF", "\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"password of one LF", "alice\n\n", SignIn("alice", "\n")},
      {"first LF splits", "alice\npass\nword", SignIn("alice", "pass\nword")},
  };
  for (const Row& row : rows) {
    std::vector<std::uint8_t> blob;
    std::string error;
    ASSERT_TRUE(cv::platform::ProtectData(row.plaintext, kDescription, &blob, &error))
        << row.name << ": " << error;
    WriteBlob(blob);
    EXPECT_EQ(cv::LoadSavedSignIn(), row.expected) << "row: " << row.name;
  }
}

TEST_F(SavedSignInTest, BlobSealedUnderAnotherKeyDoesNotOpen) {
  // The temporary folder's name makes the description, and so the key, particular to this test
  // run.
  const std::string otherDescription = "cvtest another key " + data_.path().filename().string();
  std::vector<std::uint8_t> foreign;
  ASSERT_TRUE(cv::platform::ProtectData("alice\npassword", otherDescription, &foreign));
  WriteBlob(foreign);
  EXPECT_FALSE(cv::LoadSavedSignIn());
  // The key is kept in the keyring and not in the temporary folder, so it would outlive the test
  // if it were not removed here.
  cv::platform::ForgetProtectionKey(otherDescription);
}

TEST_F(SavedSignInTest, AnyChangedByteOrLengthDoesNotOpen) {
  ASSERT_TRUE(cv::SaveSignIn("alice", "password"));
  const std::vector<std::uint8_t> blob = ReadBlob();
  // The plaintext has 14 bytes, so the blob has 1 + 12 + 14 + 16 = 43 and the loop damages the
  // format byte, nonce, ciphertext and tag in turn. XOR with 1 always changes the byte, so no pass
  // tests an intact blob by accident.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::vector<std::uint8_t> damaged = blob;
    damaged[i] ^= 0x01;
    WriteBlob(damaged);
    EXPECT_FALSE(cv::LoadSavedSignIn()) << "flipped byte " << i;
  }
  std::vector<std::uint8_t> longer = blob;
  longer.push_back('\n');
  WriteBlob(longer);
  EXPECT_FALSE(cv::LoadSavedSignIn()) << "a byte after the blob";
  WriteBlob(std::vector<std::uint8_t>(blob.begin(), blob.end() - 1));
  EXPECT_FALSE(cv::LoadSavedSignIn()) << "last byte cut off";
  // The untouched blob must still open. This shows that the refusals above came from the damage
  // and not from a lost key or a wrong path.
  WriteBlob(blob);
  EXPECT_EQ(cv::LoadSavedSignIn(), SignIn("alice", "password"));
}

TEST_F(SavedSignInTest, UnwritableDataFolderGivesFalse) {
  // A file where the data folder belongs: sealing works, writing cannot.
  ASSERT_TRUE(cvtest::WriteFileText(DataFolder(), "in the way"));
  EXPECT_FALSE(cv::SaveSignIn("alice", "password"));
  EXPECT_EQ(ReadAll(DataFolder()), "in the way");
}

TEST_F(SavedSignInTest, ALinkPlantedAtTheFileIsRefusedAndItsTargetUntouched) {
  cvtest::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "thesis.txt";
  ASSERT_TRUE(cvtest::WriteFileText(victim, "months of work"));
  // Mode 0640 is unlike the owner-only mode of a saved file, so a change made through the link
  // would be noticed.
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directories(DataFolder());
  fs::create_symlink(victim, File());
  std::string error;
  EXPECT_FALSE(cv::SaveSignIn("alice", "password", &error));
  EXPECT_EQ(error, File().string() + " is a link, which is left alone");
  EXPECT_EQ(ReadAll(victim), "months of work");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SavedSignInTest, ALinkToAGoodBlobIsNoSavedSignIn) {
  ASSERT_TRUE(cv::SaveSignIn("alice", "password"));
  cvtest::TempDir elsewhere;
  const fs::path moved = elsewhere.path() / "blob";
  // Renaming the blob leaves its bytes intact and the key is still there, so the link is the one
  // thing that can make the load fail.
  fs::rename(File(), moved);
  fs::create_symlink(moved, File());
  EXPECT_FALSE(cv::LoadSavedSignIn());
}

TEST_F(SavedSignInTest, OddFilesAtTheFileAreNoSavedSignIn) {
  const cvtest::OddFile kinds[] = {cvtest::OddFile::kFolder, cvtest::OddFile::kFifo,
                                   cvtest::OddFile::kLinkToDevZero, cvtest::OddFile::kHugeFile};
  fs::create_directories(DataFolder());
  for (cvtest::OddFile kind : kinds) {
    SCOPED_TRACE(cvtest::OddFileName(kind));
    // The previous pass may have left a folder, so the name is cleared recursively. On the first
    // pass nothing is there, which remove_all does not treat as an error.
    fs::remove_all(File());
    ASSERT_TRUE(cvtest::MakeOddFile(File(), kind));
    EXPECT_FALSE(cv::LoadSavedSignIn());
  }
}

// Without a Secret Service on the bus nothing may be written. Runs in a fresh
// copy of the test program (a death-test child) whose session bus is a private
// one where nothing provides the service, so no earlier connection is reused.
TEST(SavedSignInNoServiceTest, SaveFailsAndWritesNothing) {
  // In the threadsafe style the child starts the program anew and runs this test from the top. The
  // marker tells it to keep the bus and data folder it inherits through the environment instead of
  // making its own.
  const bool child = std::getenv("CVTEST_CHILD_OF_PRIVATE_BUS") != nullptr;
  // Declared outside the block below so that the bus, the folder and both variables last until the
  // child has ended.
  std::optional<cvtest::PrivateBus> bus;
  std::optional<cvtest::TempDir> data;
  std::optional<cvtest::ScopedEnv> busEnv;
  std::optional<cvtest::ScopedEnv> dataEnv;
  if (!child) {
    bus.emplace();
    ASSERT_TRUE(bus->ok()) << bus->error();
    data.emplace();
    busEnv.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address());
    dataEnv.emplace("XDG_DATA_HOME", data->str());
  }
  // Set after `child` has been read and before the death test starts, so the parent sees it unset
  // and the child sees it set.
  cvtest::ScopedEnv marker("CVTEST_CHILD_OF_PRIVATE_BUS", "1");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string error;
        const bool saved = cv::SaveSignIn("alice", "password", &error);
        fprintf(stderr, "save error: %s\n", error.c_str());
        std::_Exit(!saved && !cv::LoadSavedSignIn() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "save error: no secret service");
  if (!child) {
    // Checked in the parent, which owns the folder; in the child `data` holds nothing.
    EXPECT_TRUE(fs::is_empty(data->path())) << "no file and no folder were created";
  }
}

}  // namespace
