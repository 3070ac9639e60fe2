// The Windows forms of the platform services, run under Wine. Where Wine is
// known to behave more leniently than Windows, the test says so and is built
// so that the lenient behaviour cannot make it pass.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <dpapi.h>
#include <mbedtls/x509_crt.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "install/sha256.h"
#include "platform/ca_store.h"
#include "platform/data_protection.h"
#include "platform/disk_space.h"
#include "platform/folders.h"
#include "platform/peer_identity.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "platform/window_activation.h"
#include "support/peer_process.h"
#include "support/test_util.h"

namespace {

using namespace cv::platform;

// Follows one listener through its life: bound, protected from a second one, used for a round
// trip, and finally shut down while another thread waits in accept.
TEST(WinSocketTest, LoopbackRoundTripAndShutdownWakesAccept) {
  ASSERT_TRUE(SocketStartup());
  ASSERT_TRUE(SocketStartup());  // a second start-up is harmless
  // Port 0 lets the system pick a free port, so parallel runs do not collide; SocketLocalPort then
  // tells which one it was.
  SocketHandle listener = ListenTcp4("127.0.0.1", 0, 4);
  ASSERT_NE(listener, kInvalidSocket);
  const std::uint16_t port = SocketLocalPort(listener);
  ASSERT_NE(port, 0);
  // A second listener may not take the port from the first.
  SocketHandle thief = ListenTcp4("127.0.0.1", port, 4);
  // This needs care on Windows, where SO_REUSEADDR can let a second socket bind a port already in
  // use, unlike on Linux.
  EXPECT_EQ(thief, kInvalidSocket);
  CloseSocket(thief);

  SocketHandle client = ConnectTcp("127.0.0.1", port);
  ASSERT_NE(client, kInvalidSocket);
  SocketHandle server = AcceptSocket(listener);
  ASSERT_NE(server, kInvalidSocket);
  EXPECT_EQ(SocketSend(client, "ping", 4), 4);
  char buffer[8] = {};
  EXPECT_EQ(SocketRecv(server, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  CloseSocket(client);
  // 0 is the orderly end of the stream after the peer closed, distinct from a failure.
  EXPECT_EQ(SocketRecv(server, buffer, sizeof buffer), 0);
  CloseSocket(server);

  // Becomes true only if accept returned without a connection. It is read after the join, when the
  // thread has finished writing it.
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    SocketHandle none = AcceptSocket(listener);
    woke = none == kInvalidSocket;
  });
  // Gives the thread time to block in accept, so that the shutdown has a waiter to wake. If the
  // waiter stayed asleep, the join below would hang and the test would not end.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ShutdownSocket(listener);
  CloseSocket(listener);
  waiter.join();
  EXPECT_TRUE(woke);

  EXPECT_EQ(ListenTcp4("not-an-address", 0, 1), kInvalidSocket);
  // `port` still holds the listener's old number; with the listener closed, nothing accepts there.
  EXPECT_EQ(ConnectTcp("127.0.0.1", port), kInvalidSocket);
}

TEST(WinRandomTest, FillsLargeBuffersDifferently) {
  std::vector<unsigned char> a(4096), b(4096);
  ASSERT_TRUE(RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // Catches a buffer that was reported as filled but left as the vector made it, all zeros. Random
  // data has about 16 zero bytes in 4096, one in 256.
  EXPECT_NE(std::count(a.begin(), a.end(), 0), static_cast<long>(a.size()));
}

TEST(WinFoldersTest, KnownFoldersExistAndTheProgramFolderHoldsThisProgram) {
  const auto local = LocalAppData();
  ASSERT_FALSE(local.empty());
  EXPECT_TRUE(local.is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(local));
  // The variable gives a second, independent source for the folder. The two are compared with
  // equivalent, since the same folder may be spelled in different ways, and the null check comes
  // first because a path cannot be built from a null pointer.
  const wchar_t* env = _wgetenv(L"LOCALAPPDATA");
  ASSERT_NE(env, nullptr);
  EXPECT_TRUE(std::filesystem::equivalent(local, std::filesystem::path(env)));

  const auto program = ProgramFolder();
  // The test program must be built under this very name; the port holder test below expects it
  // too.
  EXPECT_TRUE(std::filesystem::exists(program / "windows_tests.exe"));
  const auto temp = TempFolder();
  EXPECT_TRUE(std::filesystem::is_directory(temp));
}

// A missing folder gives no value at all, so a caller can tell it from a full disk, which would be
// 0.
TEST(WinDiskSpaceTest, ExistingFolderHasSpaceAndMissingOneFails) {
  cvtest::TempDir tmp;
  auto space = AvailableDiskSpace(tmp.str());
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(*space, 0u);
  EXPECT_FALSE(AvailableDiskSpace((tmp.path() / "missing").string()).has_value());
}

// A self-signed authority made for this test run: `openssl` on the build
// host writes it into the build folder at configure time.
std::string ReadTestCa() { return cvtest::ReadFileText(CV_TEST_CA_DER); }

// The test authority is put into the system store through the Windows API, then the launcher's
// loader has to return it byte for byte among the others.
TEST(WinCaStoreTest, RootStoreCertificatesParseOneByOneAndAnAddedRootShowsUp) {
  const std::string der = ReadTestCa();
  ASSERT_FALSE(der.empty());
  // This opens the current user's view of the root store, so the addition needs no administrator
  // rights. Replacing an existing entry lets the test run again on the same profile without an
  // error or a duplicate.
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(store, nullptr);
  // On Windows adding to the user's root store asks the user; Wine adds
  // silently, which is what lets this run unattended.
  ASSERT_TRUE(::CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
      CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  ::CertCloseStore(store, 0);

  std::vector<std::string> certificates;
  std::string error;
  ASSERT_TRUE(LoadSystemCaCertificates(&certificates, &error)) << error;
  EXPECT_NE(std::find(certificates.begin(), certificates.end(), der), certificates.end());
  // Each element must be one complete DER certificate on its own. Comparing the count of parsed
  // ones with the whole list makes a single bad element fail the test.
  std::size_t parsed = 0;
  for (const std::string& c : certificates) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    if (mbedtls_x509_crt_parse_der(&crt, reinterpret_cast<const unsigned char*>(c.data()), c.size()) == 0)
      ++parsed;
    // Needed after a failed parse too, as init has run for every element.
    mbedtls_x509_crt_free(&crt);
  }
  EXPECT_EQ(parsed, certificates.size());
}

// Stored inside the blob beside the sealed text. The wide literal in the test below spells out the
// same words, so the two must be changed together.
constexpr char kDescription[] = "Corvessa Vevururovaz Launcher sign-in";

TEST(WinDataProtectionTest, BlobIsAPlainDpapiBlobWithTheDescription) {
  std::vector<std::uint8_t> blob;
  std::string error;
  // The text holds line breaks on purpose: it must come back whole, not cut or split at them.
  ASSERT_TRUE(ProtectData("orrin\npass\nword", kDescription, &blob, &error)) << error;
  // The file format is the system's own blob: the system opens it without
  // help and reports the description it was sealed with.
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  // The system allocates both the output bytes and the description; the caller has to release them
  // with LocalFree, as done below.
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  // The entropy argument is null, so opening the blob needs nothing but the user's own account.
  // UI_FORBIDDEN turns any prompt into a failure, which keeps an unattended run from hanging.
  ASSERT_TRUE(
      ::CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  // The bytes carry no terminating zero, so the length has to come from cbData.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), "orrin\npass\nword");
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(std::wstring(description), L"Corvessa Vevururovaz Launcher sign-in");
  ::LocalFree(description);
  ::LocalFree(out.pbData);

  std::string plaintext;
  ASSERT_TRUE(UnprotectData(blob, kDescription, &plaintext, &error)) << error;
  EXPECT_EQ(plaintext, "orrin\npass\nword");
}

TEST(WinDataProtectionTest, ChangedPayloadAndEmptyBlobAreRefused) {
  std::vector<std::uint8_t> blob;
  ASSERT_TRUE(ProtectData("demo\nsecret", kDescription, &blob));
  // Wine's DPAPI does not notice changes within the first 100 bytes of a
  // blob (its header); Windows does. The tampering here hits the encrypted
  // payload and its signature at the end, which Wine checks too.
  ASSERT_GT(blob.size(), 120u);
  // Counted from the end: in a blob of 200 bytes these are offsets 199, 180 and 160. Flipping one
  // bit with XOR is sure to change the byte, whatever its value was.
  for (std::size_t back : {1u, 20u, 40u}) {
    std::vector<std::uint8_t> changed = blob;
    changed[changed.size() - back] ^= 0x01;
    // Filled beforehand, so that the emptiness check shows UnprotectData clearing its output on
    // failure. A caller that missed the result would then not go on with an older text.
    std::string plaintext = "left over";
    EXPECT_FALSE(UnprotectData(changed, kDescription, &plaintext)) << "byte " << back << " from the end";
    EXPECT_TRUE(plaintext.empty());
  }
  std::string plaintext;
  // The other two ways a stored file can be damaged: nothing in it, or only its first half.
  EXPECT_FALSE(UnprotectData({}, kDescription, &plaintext));
  std::vector<std::uint8_t> cut(blob.begin(), blob.begin() + static_cast<long>(blob.size() / 2));
  EXPECT_FALSE(UnprotectData(cut, kDescription, &plaintext));
}

// Both ends of the connection belong to this process, so the true answer is known. Every case that
// cannot be decided must come out as false, the same as another user.
TEST(WinPeerIdentityTest, OwnLoopbackPeerIsSameUserAndAClosedOneIsDoubt) {
  ASSERT_TRUE(SocketStartup());
  SocketHandle listener = ListenTcp4("127.0.0.1", 0, 4);
  ASSERT_NE(listener, kInvalidSocket);
  SocketHandle client = ConnectTcp("127.0.0.1", SocketLocalPort(listener));
  ASSERT_NE(client, kInvalidSocket);
  SocketHandle server = AcceptSocket(listener);
  ASSERT_NE(server, kInvalidSocket);
  EXPECT_TRUE(IsPeerSameUser(server));
  // Once the peer has gone its socket is no longer established: refused.
  CloseSocket(client);
  char byte;
  // Waits until the close has reached this end. Without it the next question could be asked while
  // the connection still counts as established.
  EXPECT_EQ(SocketRecv(server, &byte, 1), 0);
  EXPECT_FALSE(IsPeerSameUser(server));
  EXPECT_FALSE(IsPeerSameUser(kInvalidSocket));
  EXPECT_FALSE(IsPeerSameUser(listener));  // not connected
  CloseSocket(server);
  CloseSocket(listener);
}

std::string ChildProgram() { return (ProgramFolder() / CV_TEST_CHILD).string(); }

// Takes one process from start to end and asks at each stage what the launcher would: is it
// listed, which program is it, can its file be replaced, has it ended.
TEST(WinProcessTest, StartListHoldProgramPathSharingViolationKillAndEnd) {
  cvtest::TempDir tmp;
  // A copy, so that the sharing test has the program file to itself.
  const auto program = tmp.path() / "game.exe";
  std::filesystem::copy_file(ChildProgram(), program);
  // The starting point: nobody uses the file yet, so the sharing violation further down can only
  // come from the running program.
  EXPECT_EQ(TryOpenForWriting(program.string()), WriteOpenResult::kOpened);

  std::string error;
  auto child = ChildProcess::Start(program.string(), tmp.str(), &error);
  ASSERT_TRUE(child.has_value()) << error;
  // Kept in a variable because child->id() gives -1 once Wait has released the process, and the id
  // is needed after that.
  const ProcessId id = child->id();
  EXPECT_TRUE(cvtest::WaitFor([&] {
    auto ids = ListProcessIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }));
  auto hold = ProcessRef::Open(id);
  ASSERT_TRUE(hold.has_value());
  auto path = hold->ProgramPath();
  ASSERT_TRUE(path.has_value());
  // The system may report the path in another spelling, so the file is compared and not the text.
  EXPECT_TRUE(std::filesystem::equivalent(*path, program)) << *path;
  EXPECT_EQ(TryOpenForWriting(program.string()), WriteOpenResult::kSharingViolation);
  // The child does not end by itself, so this wait has to run out and report false rather than
  // block.
  EXPECT_FALSE(hold->WaitForEnd(std::chrono::milliseconds(50)));

  ASSERT_TRUE(hold->Kill());
  EXPECT_TRUE(hold->WaitForEnd(std::chrono::seconds(10)));
  // The hold still pins the id, but an ended process has no program path.
  EXPECT_FALSE(hold->ProgramPath().has_value());
  child->Wait();
  EXPECT_EQ(child->id(), -1);
  // `hold` is still open, so the id still belongs to the ended process and cannot have gone to a
  // new one. Open must refuse it all the same.
  EXPECT_FALSE(ProcessRef::Open(id).has_value());
  EXPECT_TRUE(
      cvtest::WaitFor([&] { return TryOpenForWriting(program.string()) == WriteOpenResult::kOpened; }));
}

TEST(WinProcessTest, MissingProgramFolderAndFilesFail) {
  cvtest::TempDir tmp;
  std::string error;
  EXPECT_FALSE(ChildProcess::Start((tmp.path() / "missing.exe").string(), tmp.str(), &error).has_value());
  EXPECT_FALSE(error.empty());
  // Cleared so that the second failure has to bring its own message and cannot pass on the first
  // one's.
  error.clear();
  EXPECT_FALSE(ChildProcess::Start(ChildProgram(), (tmp.path() / "nowhere").string(), &error).has_value());
  EXPECT_FALSE(error.empty());
  // Ids that no process to be opened can have: a negative one, and 0, which Windows keeps for the
  // idle process.
  EXPECT_FALSE(ProcessRef::Open(-5).has_value());
  EXPECT_FALSE(ProcessRef::Open(0).has_value());
  // A missing file and a folder are kFailed, not kSharingViolation, so neither is mistaken for a
  // program that is still running.
  EXPECT_EQ(TryOpenForWriting((tmp.path() / "missing").string()), WriteOpenResult::kFailed);
  EXPECT_EQ(TryOpenForWriting(tmp.str()), WriteOpenResult::kFailed);
}

// A plain top-level window of this thread, with a message pump for it.
class TestWindow {
 public:
  // A negative `show` leaves the window as created, hidden, because the style lacks WS_VISIBLE.
  // Values from 0 up go to ShowWindow; 0 is itself a command, SW_HIDE, so it cannot stand for
  // "leave alone".
  TestWindow(const wchar_t* title, int show) {
    // The second window of the test registers the same class name again. That call fails without
    // harm, and the window is made from the class already there.
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CvWindowsTestWindow";
    ::RegisterClassW(&wc);
    hwnd_ = ::CreateWindowW(wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr, nullptr,
                            wc.hInstance, nullptr);
    if (show >= 0) ::ShowWindow(hwnd_, show);
    Pump();
  }
  // Windows lets only the thread that made a window destroy it, so the object must end on the
  // thread that created it.
  ~TestWindow() { ::DestroyWindow(hwnd_); }
  HWND get() const { return hwnd_; }
  // Handles what is queued for this thread and returns; PeekMessage does not wait on an empty
  // queue as GetMessage would.
  static void Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  }

 private:
  HWND hwnd_ = nullptr;
};

// A hidden window is not shown from outside: the request is left for its own program to take. A
// minimised one is restored directly and leaves no request.
TEST(WinWindowActivationTest, HiddenWindowGetsAShowRequestMinimisedOneIsRestored) {
  EXPECT_FALSE(ActivateWindowByTitle("Corvessa Vevururovaz Launcher (no such window)"));
  {
    // The accented letter makes the title differ between its narrow and its wide form, so the
    // look-up has to convert it properly to find the window.
    TestWindow hidden(L"Corvessa Vevururovaz Launcher \u00e9", -1);
    ASSERT_NE(hidden.get(), nullptr);
    // Asked before the activation, to show that the request found afterwards was left by it.
    EXPECT_FALSE(TakeShowRequest("Corvessa Vevururovaz Launcher \u00e9"));
    EXPECT_TRUE(ActivateWindowByTitle("Corvessa Vevururovaz Launcher \u00e9"));
    EXPECT_FALSE(::IsWindowVisible(hidden.get()));  // shown by its own program, not from outside
    EXPECT_TRUE(TakeShowRequest("Corvessa Vevururovaz Launcher \u00e9"));
    EXPECT_FALSE(TakeShowRequest("Corvessa Vevururovaz Launcher \u00e9"));  // taken once
  }
  {
    TestWindow minimised(L"Corvessa Vevururovaz Launcher", SW_SHOWMINIMIZED);
    ASSERT_TRUE(::IsIconic(minimised.get()));
    EXPECT_TRUE(ActivateWindowByTitle("Corvessa Vevururovaz Launcher"));
    // Lets the window handle messages that the activation may have queued, before its state is
    // read.
    TestWindow::Pump();
    EXPECT_FALSE(::IsIconic(minimised.get()));
    EXPECT_TRUE(::IsWindowVisible(minimised.get()));
    EXPECT_FALSE(TakeShowRequest("Corvessa Vevururovaz Launcher"));
  }
}

TEST(WinSha256Test, KnownDigestsAndMissingFile) {
  cvtest::TempDir tmp;
  const auto empty = tmp.path() / "empty";
  const auto abc = tmp.path() / "abc";
  // 3 * 1024 * 1024 + 7 is 3145735 bytes. The number is odd, so with any read size that is a power
  // of two above 1 the last piece is a short one, and its length must be respected.
  const auto big = tmp.path() / "big";
  ASSERT_TRUE(cvtest::WriteFileText(empty, ""));
  ASSERT_TRUE(cvtest::WriteFileText(abc, "abc"));
  // More than one read's worth, so the pieces must chain.
  ASSERT_TRUE(cvtest::WriteFileText(big, std::string(3 * 1024 * 1024 + 7, 'a')));
  EXPECT_EQ(cv::Sha256File(empty.string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(cv::Sha256File(abc.string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(cv::Sha256File(big.string()), "7d8aedf62548b6943c912ca5192d7a2c13322cd689d7a47d4b3944b4bb2e30c6");
  // A file that cannot be read gives an empty text, which cannot be confused with the digest of an
  // empty file checked above.
  EXPECT_EQ(cv::Sha256File((tmp.path() / "missing").string()), "");
}

}  // namespace

namespace {

using namespace cv::platform;

// Windows passes a program one single command line, so the argument list has to be quoted into it
// in the way the C runtime takes it apart again.
TEST(WinProcessTest, ArgumentsArriveOneByOneAsGiven) {
  cvtest::TempDir tmp;
  // The child writes back its arguments as the C runtime parsed them from
  // its command line: each must arrive whole.
  const std::string program = (ProgramFolder() / CV_TEST_CHILD).string();
  std::string error;
  const auto out = tmp.path() / "arguments.txt";
  // Names the file the child writes to. It must be set before the start, since the child gets its
  // environment then.
  cvtest::ScopedEnv target("CV_TEST_CHILD_ARGUMENTS", out.string());
  // Each argument tries one quoting rule: a space needs quotes around the argument, an inner quote
  // needs a backslash (quote\"inside), backslashes before a closing quote must be doubled, and an
  // empty argument vanishes unless written as "".
  auto child = ChildProcess::Start(program, {"/SILENT", "with space", "quote\"inside", "back\\slash\\", ""},
                                   tmp.str(), &error);
  ASSERT_TRUE(child.has_value()) << error;
  child->Wait();
  // One line for each argument; the empty last one is the empty line at the end. Were it lost, the
  // text would end in a single line break.
  EXPECT_EQ(cvtest::ReadFileText(out), "/SILENT\nwith space\nquote\"inside\nback\\slash\\\n\n");
}

TEST(WinFoldersTest, PrivateFolderIsNewAndOpenForWritingRefusesWhatItMust) {
  cvtest::TempDir tmp;
  std::string error;
  // The same prefix is used twice in the same parent: the second call must make another folder,
  // not hand out the first again.
  const auto a = MakePrivateFolder(tmp.path(), "cv-update-", &error);
  ASSERT_FALSE(a.empty()) << error;
  const auto b = MakePrivateFolder(tmp.path(), "cv-update-", &error);
  ASSERT_FALSE(b.empty()) << error;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::filesystem::is_directory(a));
  EXPECT_EQ(a.filename().string().rfind("cv-update-", 0), 0u);
  // The parent has to exist; the function makes one level and reports the failure by an empty path
  // and a message.
  EXPECT_TRUE(MakePrivateFolder(tmp.path() / "missing", "x", &error).empty());
  EXPECT_NE(error.find("could not make a private folder"), std::string::npos);

  const auto file = a / "installer.exe";
  // With true the file must be new, with false an existing one is emptied and written again.
  std::FILE* f = OpenFileForWriting(file, true);
  ASSERT_NE(f, nullptr);
  std::fputs("first", f);
  std::fclose(f);
  EXPECT_EQ(OpenFileForWriting(file, true), nullptr) << "a new file's name must not exist";
  // The caller can tell a name already taken from other failures by errno, so it must be read
  // before another call changes it.
  EXPECT_EQ(errno, EEXIST);
  f = OpenFileForWriting(file, false);
  ASSERT_NE(f, nullptr);
  // Shorter than the "first" written before: without truncation the file would read "2irst".
  std::fputs("2", f);
  std::fclose(f);
  EXPECT_EQ(cvtest::ReadFileText(file), "2") << "an existing file is truncated";
  EXPECT_EQ(OpenFileForWriting(a, false), nullptr) << "a folder is not a file";
  // This is \\.\NUL, the null device. An ordinary open would succeed and swallow whatever is
  // written, so the refusal has to look at what was opened.
  EXPECT_EQ(OpenFileForWriting("\\\\.\\NUL", false), nullptr) << "a device is not a file";
}

}  // namespace

namespace {

using namespace cv::platform;

// The waiting side gets a limit and the other end sends nothing, so the receive has to come back
// by itself and say why.
TEST(WinSocketTest, ConnectAndReceiveTimeOutWhereTheyAreBounded) {
  ASSERT_TRUE(SocketStartup());
  SocketHandle listener = ListenTcp4("127.0.0.1", 0, 1);
  ASSERT_NE(listener, kInvalidSocket);
  const std::uint16_t port = SocketLocalPort(listener);
  SocketHandle client = ConnectTcp("127.0.0.1", port, std::chrono::milliseconds(2000));
  ASSERT_NE(client, kInvalidSocket);
  SocketHandle server = AcceptSocket(listener);
  ASSERT_NE(server, kInvalidSocket);
  ASSERT_TRUE(SetSocketTimeouts(client, std::chrono::milliseconds(200)));
  char byte = 0;
  const auto started = std::chrono::steady_clock::now();
  // A time-out has its own value, apart from 0 for a closed connection: the peer is still there
  // and may yet send.
  EXPECT_EQ(SocketRecv(client, &byte, 1), kSocketTimedOut);
  // The bound is 150 and not 200 milliseconds because a system timer may fire slightly early. It
  // still rules out a receive that returns at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  ASSERT_TRUE(SetSocketTimeouts(server, std::chrono::milliseconds::zero()));
  EXPECT_EQ(SocketSend(server, "x", 1), 1);
  CloseSocket(client);
  CloseSocket(server);
  CloseSocket(listener);
  // Nobody listens on the port any more: refused, within the time-out.
  EXPECT_EQ(ConnectTcp("127.0.0.1", port, std::chrono::milliseconds(2000)), kInvalidSocket);
}

}  // namespace

namespace {

// Wine answers TCP-table rows of listening sockets without their owning
// process (the wineserver holds every socket), so there the holder cannot be
// told and none is reported; Windows names it.

TEST(WinPeerIdentityTest, PortHolderIsThisProgramOfThisUserAndAFreePortHasNone) {
  // The holder is looked up twice, with the listener open and after it is closed, so the second
  // answer shows that no old entry is reported.
  ASSERT_TRUE(cv::platform::SocketStartup());
  auto listener = cv::platform::ListenTcp4("127.0.0.1", 0, 1);
  ASSERT_NE(listener, cv::platform::kInvalidSocket);
  const std::uint16_t port = cv::platform::SocketLocalPort(listener);
  auto holder = cv::platform::FindPortHolder(port);
  if (cvtest::RunningUnderWine()) {
    // An unknown holder is never named as another user's: the start-up
    // message then says only that the port is taken.
    EXPECT_FALSE(holder.has_value());
  } else {
    ASSERT_TRUE(holder.has_value());
    EXPECT_TRUE(holder->sameUser);
    // The bare file name, without its folder.
    EXPECT_EQ(holder->program, "windows_tests.exe");
    EXPECT_EQ(holder->pid, static_cast<long>(::GetCurrentProcessId()));
    EXPECT_FALSE(holder->userName.empty());
  }
  cv::platform::CloseSocket(listener);
  EXPECT_FALSE(cv::platform::FindPortHolder(port).has_value());
}

}  // namespace

namespace {

// Starts the same child with and without the variable; its status, 7 or 0, shows which of the two
// it saw.
TEST(WinProcessTest, SpecSetsEnvironmentSendsOutputToAFileAndWaitGivesTheStatus) {
  cvtest::TempDir tmp;
  cv::platform::ProcessSpec spec;
  spec.program = (cv::platform::ProgramFolder() / CV_TEST_CHILD).string();
  spec.workingFolder = tmp.str();
  spec.environment = {{"CV_TEST_CHILD_SAY", "hello"}};
  spec.outputFile = (tmp.path() / "out.log").string();
  std::string error;
  auto child = cv::platform::ChildProcess::Start(spec, &error);
  ASSERT_TRUE(child.has_value()) << error;
  EXPECT_EQ(child->Wait(), 7);
  // Standard output and standard error go to the same file, in the order written. The \r\n comes
  // from the C runtime's text mode in the child.
  EXPECT_EQ(cvtest::ReadFileText(tmp.path() / "out.log"), "hello eof\r\nto stderr\r\n");

  // The variable came from the ProcessSpec only: a plain start does not have it.
  spec.environment.clear();
  spec.outputFile.clear();
  // Without a variable the child would stay alive and Wait would block. This one makes it write
  // its arguments and end with 0.
  cvtest::ScopedEnv arguments("CV_TEST_CHILD_ARGUMENTS", (tmp.path() / "args.txt").string());
  auto plain = cv::platform::ChildProcess::Start(spec, &error);
  ASSERT_TRUE(plain.has_value()) << error;
  EXPECT_EQ(plain->Wait(), 0);
  EXPECT_FALSE(plain->Wait().has_value()) << "a released process has no status";

  // The folder of the output file is missing, so the start itself must fail rather than run the
  // program with its output lost.
  spec.outputFile = (tmp.path() / "missing" / "out.log").string();
  EXPECT_FALSE(cv::platform::ChildProcess::Start(spec, &error).has_value());
  EXPECT_NE(error.find("could not open"), std::string::npos) << error;
}

TEST(WinProcessTest, IsRunningAndIsUsingKnowTheProgramFileHoweverItIsWritten) {
  cvtest::TempDir tmp;
  const auto program = tmp.path() / "game.exe";
  std::filesystem::copy_file((cv::platform::ProgramFolder() / CV_TEST_CHILD), program);
  // A second copy with the same content: just the path tells the two apart, so a comparison by
  // content would wrongly take it for the running program.
  const auto other = tmp.path() / "other.exe";
  std::filesystem::copy_file((cv::platform::ProgramFolder() / CV_TEST_CHILD), other);
  auto child = cv::platform::ChildProcess::Start(program.string(), tmp.str());
  ASSERT_TRUE(child.has_value());
  auto hold = cv::platform::ProcessRef::Open(child->id());
  ASSERT_TRUE(hold.has_value());
  std::string upper = program.string();
  // toupper is defined for unsigned char values and EOF, so a plain char, which may be negative,
  // is cast first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(hold->IsRunning(program.string()));
  EXPECT_TRUE(hold->IsRunning(upper)) << "letter case does not make another file";
  EXPECT_TRUE(hold->IsUsing(program.string()));
  EXPECT_FALSE(hold->IsRunning(other.string()));
  EXPECT_FALSE(hold->IsUsing(other.string()));
  ASSERT_TRUE(hold->Kill());
  ASSERT_TRUE(hold->WaitForEnd(std::chrono::seconds(10)));
  // `hold` still refers to the process here, but an ended process no longer counts as running its
  // program.
  EXPECT_FALSE(hold->IsRunning(program.string()));
  child->Wait();
}

}  // namespace
