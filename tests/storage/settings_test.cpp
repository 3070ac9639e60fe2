/*
 * Checks how settings are parsed from key=value text, which file they are taken from and what
 * applies when a value is missing or unusable. Parse turns a text into a map of strings, and
 * LoadFirst parses the first candidate file that opens and ignores the rest. ServerHost,
 * ServerPort and GamesUrl then derive their results from a given Settings object or, without an
 * argument, from the process-wide one. That object loads at its first use and is kept for the rest
 * of the run, so a single test uses it and the others build their own.
 */
#include "storage/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/user_files.h"
#include "support/test_util.h"

namespace {

// One text and what each way of asking makes of it. `port` is the number as a 32-bit value, while
// `serverPort` must also fit a port, so the two differ when a number is valid but too large.
struct SettingsRow {
  const char* name;
  std::string text;
  std::string host;          // Get("server_host", kStudioHost)
  std::uint32_t port;        // GetUnsigned("server_port", 30000)
  std::uint16_t serverPort;  // ServerPort
  std::string gamesUrl;      // GamesUrl
};

// The UTF-8 byte-order mark. Parse does not strip it, so it becomes part of the first key and a
// lookup of the plain name misses that line.
const std::string kBom = "\xEF\xBB\xBF";

TEST(SettingsTest, ReadsFileContentsAsTheTableSays) {
  const std::vector<SettingsRow> rows = {
      {"empty file", "", "accounts.corvessavevururovaz.com", 30000, 30000,
       "https://accounts.corvessavevururovaz.com/games"},
      {"blanks and tabs around key, '=' and value", " \t server_host \t = \t play.example.org \t \n",
       "play.example.org", 30000, 30000, "https://play.example.org/games"},
      {"later line wins", "server_host=first.example\nserver_host=second.example\n", "second.example", 30000,
       30000, "https://second.example/games"},
      {"'#' and ';' lines are comments", "# server_host=a\n  ; server_host=b\n\t#server_port=1\n",
       "accounts.corvessavevururovaz.com", 30000, 30000, "https://accounts.corvessavevururovaz.com/games"},
      {"'#' after a value belongs to it", "server_host=h.example # not a comment\n",
       "h.example # not a comment", 30000, 30000, "https://h.example # not a comment/games"},
      {"only the first '=' separates", "games_url = https://cdn.example/x?a=b=c\n",
       "accounts.corvessavevururovaz.com", 30000, 30000, "https://cdn.example/x?a=b=c"},
      {"digits followed by letters", "server_port=31000abc\n", "accounts.corvessavevururovaz.com", 31000,
       31000, "https://accounts.corvessavevururovaz.com/games"},
      {"value starting with a letter", "server_port=abc123\n", "accounts.corvessavevururovaz.com", 30000,
       30000, "https://accounts.corvessavevururovaz.com/games"},
      {"empty value", "server_port=\n", "accounts.corvessavevururovaz.com", 30000, 30000,
       "https://accounts.corvessavevururovaz.com/games"},
      {"largest 32-bit value", "server_port=4294967295\n", "accounts.corvessavevururovaz.com", 4294967295u,
       30000, "https://accounts.corvessavevururovaz.com/games"},
      {"above 4294967295", "server_port=4294967296\n", "accounts.corvessavevururovaz.com", 30000, 30000,
       "https://accounts.corvessavevururovaz.com/games"},
      {"far above 4294967295", "server_port=123456789012345678901234567890\n",
       "accounts.corvessavevururovaz.com", 30000, 30000, "https://accounts.corvessavevururovaz.com/games"},
      {"above 65535 is no port", "server_port=65536\n", "accounts.corvessavevururovaz.com", 65536, 30000,
       "https://accounts.corvessavevururovaz.com/games"},
      {"highest port", "server_port=65535\n", "accounts.corvessavevururovaz.com", 65535, 65535,
       "https://accounts.corvessavevururovaz.com/games"},
      {"plus sign", "server_port=+42\n", "accounts.corvessavevururovaz.com", 42, 42,
       "https://accounts.corvessavevururovaz.com/games"},
      {"minus sign wraps as the C library does", "server_port=-1\n", "accounts.corvessavevururovaz.com",
       4294967295u, 30000, "https://accounts.corvessavevururovaz.com/games"},
      {"byte-order mark joins the first key", kBom + "server_host=bom.example\nserver_port=31001\n",
       "accounts.corvessavevururovaz.com", 31001, 31001, "https://accounts.corvessavevururovaz.com/games"},
      {"empty host is used as it is", "server_host=\n", "", 30000, 30000, "https:///games"},
      {"CR LF line ends", "server_host=crlf.example\r\nserver_port=31002\r\n", "crlf.example", 31002, 31002,
       "https://crlf.example/games"},
      {"keys are case-sensitive", "Server_Host=upper.example\nSERVER_PORT=1\n",
       "accounts.corvessavevururovaz.com", 30000, 30000, "https://accounts.corvessavevururovaz.com/games"},
      {"lines without '=' or with an empty key", "server_host\n= orphan\n \t=\nserver_host=ok.example",
       "ok.example", 30000, 30000, "https://ok.example/games"},
      {"games_url wins over the host", "server_host=h.example\ngames_url=http://other.example/g\n",
       "h.example", 30000, 30000, "http://other.example/g"},
      {"empty games_url is kept", "games_url=\n", "accounts.corvessavevururovaz.com", 30000, 30000, ""},
      {"no line end at the end of the file", "server_port=31003", "accounts.corvessavevururovaz.com", 31003,
       31003, "https://accounts.corvessavevururovaz.com/games"},
  };
  for (const SettingsRow& row : rows) {
    const cv::Settings s = cv::Settings::Parse(row.text);
    EXPECT_EQ(s.Get("server_host", cv::kStudioHost), row.host) << "row: " << row.name;
    EXPECT_EQ(s.GetUnsigned("server_port", 30000), row.port) << "row: " << row.name;
    EXPECT_EQ(cv::ServerPort(s), row.serverPort) << "row: " << row.name;
    EXPECT_EQ(cv::GamesUrl(s), row.gamesUrl) << "row: " << row.name;
  }
}

TEST(SettingsTest, StoresExactKeysAndKeepsUnknownOnes) {
  // The second line loses the blanks around its key and value and the CR at its end, but keeps the
  // space inside "blue green". "=x" has no key and "nothing here" no '=', so both are dropped,
  // whereas "empty=" is stored with an empty value.
  const cv::Settings s = cv::Settings::Parse(
      kBom + "server_host=bom.example\n\tcolour  =  blue green \t\r\n=x\nnothing here\nempty=\n");
  const std::map<std::string, std::string> expected = {
      {kBom + "server_host", "bom.example"},
      {"colour", "blue green"},
      {"empty", ""},
  };
  // Comparing the whole map also catches an entry that should have been dropped.
  EXPECT_EQ(s.values(), expected);
  EXPECT_EQ(s.Get("empty", "default"), "") << "a present empty value is returned as it is";
  EXPECT_EQ(s.Get("missing", "default"), "default");
}

// Both folders start without a settings file, and each test writes just the candidates it needs.
// Load() lists the data folder's file first, and that order decides which file wins.
class SettingsFileTest : public ::testing::Test {
 protected:
  std::filesystem::path DataFile() const { return dataDir_.path() / "launcher.cfg"; }
  std::filesystem::path ProgramFile() const { return programDir_.path() / "launcher.cfg"; }
  cv::Settings Load() const { return cv::Settings::LoadFirst({DataFile(), ProgramFile()}); }

  cvtest::TempDir dataDir_;
  cvtest::TempDir programDir_;
};

TEST_F(SettingsFileTest, EmptyDataFolderFileWinsOverTheProgramFolders) {
  ASSERT_TRUE(cvtest::WriteFileText(DataFile(), ""));
  ASSERT_TRUE(cvtest::WriteFileText(ProgramFile(), "server_host=program.example\nserver_port=31000\n"));
  // An empty file still counts as found, so the search stops there and the program folder's values
  // are not used.
  const cv::Settings s = Load();
  EXPECT_TRUE(s.values().empty());
  EXPECT_EQ(cv::ServerHost(s), "accounts.corvessavevururovaz.com");
  EXPECT_EQ(cv::ServerPort(s), 30000);
}

TEST_F(SettingsFileTest, FilesAreNeverMerged) {
  ASSERT_TRUE(cvtest::WriteFileText(DataFile(), "server_port=31001\n"));
  ASSERT_TRUE(cvtest::WriteFileText(ProgramFile(), "server_host=program.example\n"));
  // The port comes from the data folder's file. That file has no host, so the built-in default
  // applies and not program.example, which stands in the other file.
  const cv::Settings s = Load();
  EXPECT_EQ(cv::ServerHost(s), "accounts.corvessavevururovaz.com");
  EXPECT_EQ(cv::ServerPort(s), 31001);
}

TEST_F(SettingsFileTest, ProgramFolderFileIsUsedWhenTheDataFolderHasNone) {
  ASSERT_TRUE(cvtest::WriteFileText(ProgramFile(), "server_host=program.example\n"));
  EXPECT_EQ(cv::ServerHost(Load()), "program.example");
}

TEST_F(SettingsFileTest, AFolderNamedLikeTheFileIsNotTheFile) {
  // This makes launcher.cfg itself a folder. The name exists, so a mere check for existence would
  // stop the search here.
  std::filesystem::create_directories(DataFile());
  ASSERT_TRUE(cvtest::WriteFileText(ProgramFile(), "server_host=program.example\n"));
  EXPECT_EQ(cv::ServerHost(Load()), "program.example");
}

TEST_F(SettingsFileTest, AnythingButARegularFileOfSensibleSizeIsAFileThatDoesNotOpen) {
  const cvtest::OddFile kinds[] = {cvtest::OddFile::kFolder, cvtest::OddFile::kFifo,
                                   cvtest::OddFile::kLinkToDevZero, cvtest::OddFile::kHugeFile};
  // Each kind is tried in two positions. First it stands in the data folder with a good file
  // behind it, and the good file must be read. Then it stands in both places, and the load must
  // end with no values instead of hanging or failing.
  for (cvtest::OddFile kind : kinds) {
    SCOPED_TRACE(cvtest::OddFileName(kind));
    // Both names are cleared because the previous pass left an odd object at each, and a folder
    // among them would block the writes below.
    std::filesystem::remove_all(DataFile());
    std::filesystem::remove_all(ProgramFile());
    ASSERT_TRUE(cvtest::MakeOddFile(DataFile(), kind));
    ASSERT_TRUE(cvtest::WriteFileText(ProgramFile(), "server_host=program.example\n"));
    EXPECT_EQ(cv::ServerHost(Load()), "program.example") << "the next candidate is read";
    // The good file has to go first, as the odd one is made under the same name.
    std::filesystem::remove(ProgramFile());
    ASSERT_TRUE(cvtest::MakeOddFile(ProgramFile(), kind));
    EXPECT_TRUE(Load().values().empty()) << "neither opens: the defaults";
  }
}

TEST_F(SettingsFileTest, ALinkToASettingsFileIsFollowed) {
  cvtest::TempDir elsewhere;
  ASSERT_TRUE(cvtest::WriteFileText(elsewhere.path() / "mine.cfg", "server_host=linked.example\n"));
  // Unlike the saved sign-in, a settings file may be a link, so a user can keep it somewhere else.
  std::filesystem::create_symlink(elsewhere.path() / "mine.cfg", DataFile());
  EXPECT_EQ(cv::ServerHost(Load()), "linked.example");
}

TEST_F(SettingsFileTest, NoFileGivesDefaults) {
  const cv::Settings s = Load();
  EXPECT_TRUE(s.values().empty());
  // The address is built from the default host, as there is neither a games_url nor a server_host.
  EXPECT_EQ(cv::GamesUrl(s), "https://accounts.corvessavevururovaz.com/games");
}

TEST(SettingsCandidatesTest, DataFolderFirstThenTheProgramFolder) {
  cvtest::TempDir dir;
  // Set before the candidates are asked for, since the data folder is taken from this variable.
  cvtest::ScopedEnv env("XDG_DATA_HOME", dir.str());
  const auto candidates = cv::SettingsFileCandidates();
  // This must stop the test on failure, because the lines below index both entries.
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], dir.path() / "CorvessaVevururovazLauncher" / "launcher.cfg");
  // /proc/self/exe links to the running program, here the test binary, so the second candidate
  // lies beside that file.
  EXPECT_EQ(candidates[1], std::filesystem::canonical("/proc/self/exe").parent_path() / "launcher.cfg");
}

// The only test that touches the process-wide object: it loads once, from the
// data folder named by XDG_DATA_HOME at the time of the first call.
TEST(SettingsInstanceTest, LoadsOnceFromTheDataFolder) {
  cvtest::TempDir dir;
  // The variable and the file must both be in place before the first call of Instance(), as a
  // later change would no longer be seen.
  cvtest::ScopedEnv env("XDG_DATA_HOME", dir.str());
  const auto file = dir.path() / "CorvessaVevururovazLauncher" / "launcher.cfg";
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(cvtest::WriteFileText(file, "server_host=instance.example\nserver_port=31005\n"));

  // The vector has its full size before the threads start and each thread writes its own element,
  // so the writes need no lock.
  std::vector<const cv::Settings*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &cv::Settings::Instance(); });
  }
  // All threads must have finished before `seen` is read.
  for (auto& t : threads) t.join();
  // Eight equal addresses show that racing first calls still end up with one object.
  for (const cv::Settings* p : seen) EXPECT_EQ(p, seen[0]);

  // The forms without an argument read the process-wide object, so they must show the values of
  // the file written above.
  EXPECT_EQ(cv::ServerHost(), "instance.example");
  EXPECT_EQ(cv::ServerPort(), 31005);
  EXPECT_EQ(cv::GamesUrl(), "https://instance.example/games");

  // Never re-read: changing the file has no effect in this run.
  ASSERT_TRUE(cvtest::WriteFileText(file, "server_host=changed.example\n"));
  EXPECT_EQ(cv::Settings::Instance().Get("server_host", ""), "instance.example");
}

}  // namespace
