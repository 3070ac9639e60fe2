// The main window against the development server: games list and install
// states, menus, selection messages and signing out.
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/stattext.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/server_client.h"
#include "gui_test_support.h"
#include "ipc/local_ipc_server.h"
#include "storage/user_files.h"
#include "ui/list_dialog.h"
#include "ui/main_frame.h"

namespace cvtest {
namespace {

// Opens the main window as a signed-in "alice" and offers shorthands for reading and selecting its
// rows. The client and the local service are kept as members, so a test can ask the service
// afterwards what the window told it.
class MainFrameTest : public LauncherFixture {
 protected:
  cv::MainFrame* OpenMainFrame(const std::string& seed, bool admin = false) {
    // Callers must check for null. Since each start gets a fresh data folder, a test may open
    // several windows in turn and create "alice" anew each time.
    if (!StartServer(seed)) return nullptr;
    EXPECT_TRUE(server_.CreateAccount("alice", "pw", "alice@example.org", true, admin));
    client_ = SignedInClient("alice", "pw");
    service_ = std::make_shared<cv::LocalIpcServer>(0);
    // The toolkit owns the frame; CloseAllWindows destroys it.
    auto* frame = new cv::MainFrame(client_, service_, "alice");
    frame->Show();
    return frame;
  }

  static std::vector<std::string> Rows(cv::MainFrame* frame) {
    std::vector<std::string> rows;
    for (unsigned i = 0; i < frame->GamesList()->GetCount(); ++i)
      rows.push_back(Utf8(frame->GamesList()->GetString(i)));
    return rows;
  }

  // SetSelection from code sends no selection event, so the button has to be brought up to date by
  // hand.
  static void Select(cv::MainFrame* frame, int row) {
    frame->GamesList()->SetSelection(row);
    frame->UpdatePlayButton();
  }

  std::shared_ptr<cv::ServerClient> client_;
  std::shared_ptr<cv::LocalIpcServer> service_;
};

// Three ordinary games and two incomplete ones: without a name the slug is shown, and without
// either a question mark.
constexpr char kThreeGames[] = R"({"games": [
  {"slug": "alpha", "name": "Alpha", "latest_version": "2.0"},
  {"slug": "beta", "name": "Beta", "latest_version": "1.0"},
  {"slug": "gamma", "name": "Gamma", "latest_version": "3.0"},
  {"slug": "nameless", "latest_version": "1.0"},
  {"latest_version": "1.0"}
]})";

TEST_F(MainFrameTest, GamesListShowsStatesInServerOrder) {
  // The marks decide the states: beta has 1.0 and the catalogue 1.0, so it is installed; gamma has
  // 2.0 against 3.0, so an update is available; alpha has no folder. They are written before the
  // window opens, because the list is checked without a refresh.
  InstallFakeGame("beta", {{"client/beta_client.exe", ScriptGame("exit 0")}}, "1.0");
  InstallFakeGame("gamma", {{"client/gamma_client.exe", ScriptGame("exit 0")}}, "2.0");
  cv::MainFrame* frame = OpenMainFrame(kThreeGames);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(cv::LiveMainFrame(), frame);
  EXPECT_EQ(Rows(frame),
            (std::vector<std::string>{"Alpha (not installed)", "Beta (installed)", "Gamma (update available)",
                                      "nameless (not installed)", "? (not installed)"}));
  EXPECT_EQ(frame->GamesList()->GetSelection(), 0);
  EXPECT_EQ(Utf8(frame->GamesList()->GetName()), "Games");
  EXPECT_EQ(Utf8(frame->StatusLine()->GetName()), "Status");
  EXPECT_EQ(Utf8(frame->StatusLine()->GetLabelText()), "Ready.");

  struct Row {
    int row;
    const char* label;
  };
  // The label follows the state of the selected row, and the incomplete entries are offered for
  // install like any other.
  for (const Row& r :
       {Row{0, "&Install"}, Row{1, "&Play"}, Row{2, "&Update"}, Row{3, "&Install"}, Row{4, "&Install"}}) {
    SCOPED_TRACE(r.row);
    Select(frame, r.row);
    EXPECT_TRUE(frame->ActionButton()->IsEnabled());
    EXPECT_EQ(Utf8(frame->ActionButton()->GetLabel()), r.label);
  }

  // The local service learns the non-empty slugs.
  for (const char* slug : {"alpha", "beta", "gamma", "nameless"})
    EXPECT_TRUE(service_->IsCatalogSlug(slug)) << slug;
  // The last catalogue entry has no slug, and that must not make the empty slug valid.
  EXPECT_FALSE(service_->IsCatalogSlug(""));

  // Refreshing (F5) selects the first game again.
  Select(frame, 2);
  // The command goes through the frame's own handler, as the menu item would. Row 2 was selected
  // beforehand, so the return to row 0 and to "&Install" is visible.
  frame->ProcessCommand(wxID_REFRESH);
  EXPECT_EQ(frame->GamesList()->GetSelection(), 0);
  EXPECT_EQ(Utf8(frame->ActionButton()->GetLabel()), "&Install");
}

TEST_F(MainFrameTest, EmptyCatalogueDisablesTheButtonAndKeepsServiceSlugs) {
  ASSERT_TRUE(StartServer(R"({"games": []})"));
  ASSERT_TRUE(server_.CreateAccount("alice", "pw", "alice@example.org", true));
  auto client = SignedInClient("alice", "pw");
  auto service = std::make_shared<cv::LocalIpcServer>(0);
  // This slug is in no catalogue here, so finding it later shows that an empty games list did not
  // replace what the service already knew.
  service->SetCatalogSlugs({"older"});
  auto* frame = new cv::MainFrame(client, service, "alice");
  frame->Show();
  EXPECT_EQ(frame->GamesList()->GetCount(), 0u);
  EXPECT_FALSE(frame->ActionButton()->IsEnabled());
  EXPECT_EQ(Utf8(frame->ActionButton()->GetLabel()), "&Install");
  EXPECT_EQ(Utf8(frame->StatusLine()->GetLabelText()), "No games are available yet.");
  EXPECT_TRUE(service->IsCatalogSlug("older"));

  // The button is disabled, so the method is called directly to reach its check for a missing
  // selection.
  wxTEST_DIALOG(frame->PlaySelected(), ExpectMessage("Nothing selected", "Select a game from the list first.",
                                                     wxID_OK, wxICON_INFORMATION));
}

TEST_F(MainFrameTest, UsersMenuOnlyForAdministrators) {
  struct Row {
    bool admin;
    size_t menus;
  };
  // Players get two menus and administrators a third one.
  for (const Row& row : {Row{false, 2}, Row{true, 3}}) {
    SCOPED_TRACE(row.admin ? "administrator" : "player");
    cv::MainFrame* frame = OpenMainFrame(kThreeGames, row.admin);
    ASSERT_NE(frame, nullptr);
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    // This check is fatal because the labels below are read by index.
    ASSERT_EQ(bar->GetMenuCount(), row.menus);
    EXPECT_EQ(Utf8(bar->GetMenuLabel(0)), "&Games");
    EXPECT_EQ(Utf8(bar->GetMenuLabel(1)), "&Account");
    if (row.admin) {
      EXPECT_EQ(Utf8(bar->GetMenuLabel(2)), "&Users");
    }
    // FindItem searches all menus of the bar. The text after the tab in an item's label is its
    // keyboard shortcut.
    wxMenuItem* friends = bar->FindItem(cv::kMenuFriends);
    ASSERT_NE(friends, nullptr);
    EXPECT_EQ(Utf8(friends->GetItemLabel()), "&Friends...\tF4");
    wxMenuItem* refresh = bar->FindItem(wxID_REFRESH);
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(Utf8(refresh->GetItemLabel()), "&Refresh games\tF5");
    // The window goes before its server, and the server must be stopped before the next row starts
    // it again.
    CloseAllWindows();
    server_.Stop();
  }
}

TEST_F(MainFrameTest, SignOutCancelledKeepsSavedSignInConfirmedDeletesAndCloses) {
  cv::MainFrame* frame = OpenMainFrame(kThreeGames);
  ASSERT_NE(frame, nullptr);
  // Without a saved sign-in the later checks on the file would prove nothing.
  ASSERT_TRUE(cv::SaveSignIn("alice", "pw"));
  const std::filesystem::path saved = cv::LauncherDataFolder() / "saved_login.dat";

  // Answering No must leave both the file and the window untouched, so the same frame can be used
  // for the second attempt.
  wxTEST_DIALOG(frame->SignOut(),
                ExpectMessage("Sign out", "Sign out and forget your saved password on this computer?",
                              wxID_NO, wxICON_QUESTION));
  EXPECT_TRUE(std::filesystem::exists(saved));
  EXPECT_EQ(cv::LiveMainFrame(), frame);

  // The expectations are used up in the order given: first the question, then the notice. The
  // question's icon was checked above and is left out here.
  wxTEST_DIALOG(
      frame->SignOut(),
      ExpectMessage("Sign out", "Sign out and forget your saved password on this computer?", wxID_YES),
      ExpectMessage("Sign out", "Signed out. The launcher will close; start it again to sign in.", wxID_OK,
                    wxICON_INFORMATION));
  EXPECT_FALSE(std::filesystem::exists(saved));
  // Closing is not finished when SignOut returns, so the test pumps until the frame is no longer
  // registered.
  EXPECT_TRUE(PumpUntil([] { return cv::LiveMainFrame() == nullptr; }));
}

TEST_F(MainFrameTest, ListDialogNamesItsListAfterTheCaption) {
  ASSERT_TRUE(StartServer(kThreeGames));
  EXPECT_EQ(Utf8(cv::ListLabelName("&Friends:")), "Friends");
  // Colons are dropped just when they end the label. Here a space follows them, so the space is
  // trimmed and "::" stays, whereas "&Accounts::" below loses both.
  EXPECT_EQ(Utf8(cv::ListLabelName("  &Email address (only needed when creating an account):: ")),
            "Email address (only needed when creating an account)::");
  EXPECT_EQ(Utf8(cv::ListLabelName("&Accounts::")), "Accounts");

  // With no column headings the dialog builds a plain list; the one with three headings further
  // down builds a report list. The other accessor returns null, which is why each pointer is
  // checked before use.
  auto* plain = new cv::ListDialog(nullptr, "Plain", "&Achievements:", {});
  // Extra buttons are added before FinishLayout.
  auto* extra = plain->AddButton("&More");
  plain->FinishLayout();
  ASSERT_NE(plain->PlainList(), nullptr);
  EXPECT_EQ(plain->ReportList(), nullptr);
  EXPECT_EQ(Utf8(plain->PlainList()->GetName()), "Achievements");
  EXPECT_EQ(Utf8(plain->StatusLine()->GetName()), "Status");
  EXPECT_EQ(Utf8(extra->GetLabel()), "&More");
  // The Close button carries the cancel id, the one the toolkit ties to the Escape key.
  ASSERT_NE(plain->FindWindow(wxID_CANCEL), nullptr);
  EXPECT_EQ(Utf8(plain->FindWindow(wxID_CANCEL)->GetLabel()), "&Close");
  plain->SetStatus("3 of 4 unlocked.");
  EXPECT_EQ(Utf8(plain->StatusLine()->GetLabelText()), "3 of 4 unlocked.");
  // The dialog has no parent that would destroy it, so the test does.
  plain->Destroy();

  auto* report = new cv::ListDialog(nullptr, "Report", "&Friends:", {"Friend", "Status", "Doing"});
  report->FinishLayout();
  ASSERT_NE(report->ReportList(), nullptr);
  EXPECT_EQ(report->ReportList()->GetColumnCount(), 3);
  EXPECT_EQ(Utf8(report->ReportList()->GetName()), "Friends");
  report->Destroy();
}

// The font files this process has mapped: a face the toolkit loaded.
std::vector<std::string> MappedFontFiles() {
  std::vector<std::string> fonts;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The address, permission and device fields hold no slash, so the first one begins the path.
    // Lines without a slash, such as the heap or anonymous memory, name no file.
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    for (const char* suffix : {".ttf", ".otf", ".ttc", ".pfb"}) {
      const std::string end(suffix);
      // The size is tested first because the subtraction is unsigned and would wrap around for a
      // path shorter than the suffix.
      if (path.size() > end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0) {
        fonts.push_back(path);
        break;
      }
    }
  }
  return fonts;
}

// Nothing in the main window is set in bold; the list's column header, which
// the theme sets in bold, is hidden. Such a face stays loaded for the whole
// run, so none may be loaded for text that is never drawn.
TEST_F(MainFrameTest, ShownMainWindowLoadsNoBoldFace) {
  cv::MainFrame* frame = OpenMainFrame(kThreeGames);
  ASSERT_NE(frame, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
  // The window must really have drawn its text before the mappings are read, since a face may be
  // loaded no sooner than it is needed.
  frame->Update();
  PumpEvents();
  const std::vector<std::string> fonts = MappedFontFiles();
  // With an empty list the loop below would pass without checking anything.
  EXPECT_FALSE(fonts.empty()) << "the window's text loaded no face at all";
  // The search is case-sensitive and covers the whole path: DejaVuSans-Bold.ttf fails and
  // DejaVuSans.ttf passes. Faces loaded by earlier tests in the same process count too.
  for (const std::string& font : fonts) EXPECT_EQ(font.find("Bold"), std::string::npos) << font;
}

}  // namespace
}  // namespace cvtest
