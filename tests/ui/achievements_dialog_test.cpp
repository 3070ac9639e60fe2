/*
 * Checks how achievement entries become text and how the achievements dialog shows them. The first
 * two tests pass hand-written JSON to free functions and need no server. The
 * AchievementsDialogTest cases start a social server, sign in as alice and either call Reload on a
 * dialog directly or open it through the main window, where a modal hook reads it in place of a
 * user.
 */
#include <wx/listbox.h>

#include "social_fixture.h"
#include "ui/achievements_dialog.h"

namespace cvtest {
namespace {

TEST(AchievementTexts, ListRowsAndFriendLinesWordTheEntryDifferently) {
  // Unlocking depends on the key unlocked_at being present, not on its value: null and 0 both
  // count as unlocked, and only a missing key means locked. The name falls back to the code and
  // then to "?", which is also what a value that is not an object gets.
  struct Row {
    const char* entry;
    bool unlocked;
    const char* row;
    const char* line;
  } rows[] = {
      {R"({"code": "c", "name": "Nice", "description": "Do it.", "unlocked_at": "2024-01-01"})", true,
       "Unlocked. Nice. Do it.", "Unlocked: Nice - Do it.\n"},
      {R"({"code": "c", "name": "Nice", "description": "Do it."})", false, "Locked. Nice. Do it.",
       "Locked: Nice - Do it.\n"},
      {R"({"code": "c", "unlocked_at": null})", true, "Unlocked. c", "Unlocked: c - \n"},
      {R"({"code": "c", "name": "", "description": ""})", false, "Locked. c", "Locked: c - \n"},
      {R"({"description": "x"})", false, "Locked. ?. x", "Locked: ? - x\n"},
      {R"("not an object")", false, "Locked. ?", "Locked: ? - \n"},
      {R"({"name": "Named", "unlocked_at": 0})", true, "Unlocked. Named", "Unlocked: Named - \n"},
  };
  for (const Row& row : rows) {
    const json entry = json::parse(row.entry);
    EXPECT_EQ(cv::IsAchievementUnlocked(entry), row.unlocked) << row.entry;
    EXPECT_EQ(Utf8(cv::AchievementRowText(entry)), row.row) << row.entry;
    EXPECT_EQ(Utf8(cv::FriendAchievementLine(entry)), row.line) << row.entry;
  }
}

TEST(AchievementsDialogTitle, NameThenSlugThenQuestionMark) {
  EXPECT_EQ(Utf8(cv::AchievementsDialogTitle(json({{"name", "Demo Game"}, {"slug", "demo"}}))),
            "Demo Game - achievements");
  EXPECT_EQ(Utf8(cv::AchievementsDialogTitle(json({{"slug", "demo"}}))), "demo - achievements");
  EXPECT_EQ(Utf8(cv::AchievementsDialogTitle(json::object())), "? - achievements");
}

class AchievementsDialogTest : public SocialTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartSocialServer()); }
};

TEST_F(AchievementsDialogTest, ListsTheGamesAchievementsWithTheUnlockedCount) {
  // The unlock is stored before the dialog asks for the list, so Reload finds one of three
  // unlocked. "second" has no description, so its row ends after the name.
  Admin({"unlock", "alice", "demo", "third"});
  client_ = SignIn("alice", "alice-pass");
  cv::AchievementsDialog dialog(nullptr, *client_, "demo", "Demo Game - achievements");
  dialog.Reload();
  wxListBox* list = dialog.PlainList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Utf8(list->GetName()), "Achievements");
  std::vector<std::string> rows;
  for (unsigned i = 0; i < list->GetCount(); ++i) rows.push_back(Utf8(list->GetString(i)));
  EXPECT_EQ(rows, (std::vector<std::string>{"Locked. First steps. Start the game.", "Locked. second",
                                            "Unlocked. Third. Do it thrice."}));
  EXPECT_EQ(list->GetSelection(), 0);
  EXPECT_EQ(Utf8(dialog.StatusLine()->GetLabelText()), "1 of 3 unlocked.");
  EXPECT_EQ(Requests(cv::Op::GetAchievements).back(), json({{"game", "demo"}}));

  // With the server gone, Reload must empty the list as well as report the failure, so that no
  // stale rows stay beside the message.
  server_.Kill();
  dialog.Reload();
  EXPECT_EQ(list->GetCount(), 0u);
  EXPECT_EQ(Utf8(dialog.StatusLine()->GetLabelText()), "Could not reach the server.");
}

TEST_F(AchievementsDialogTest, AGameWithoutAchievements) {
  client_ = SignIn("alice", "alice-pass");
  cv::AchievementsDialog dialog(nullptr, *client_, "empty", "Quiet Game - achievements");
  dialog.Reload();
  EXPECT_EQ(dialog.PlainList()->GetCount(), 0u);
  EXPECT_EQ(Utf8(dialog.StatusLine()->GetLabelText()), "0 of 0 unlocked.");
}

struct SeenAchievementsDialog {
  std::string title;
  std::string status;
  unsigned rows = 0;
};

// OnInvoked runs instead of the modal loop and is const, so the results leave through the seen_
// pointer. The struct it points to must outlive the wxTEST_DIALOG statement.
class CloseAchievements : public wxExpectModalBase<cv::AchievementsDialog, CloseAchievements> {
 public:
  explicit CloseAchievements(SeenAchievementsDialog* seen) : seen_(seen) {}

 protected:
  int OnInvoked(cv::AchievementsDialog* dialog) const override {
    seen_->title = Utf8(dialog->GetTitle());
    seen_->status = Utf8(dialog->StatusLine()->GetLabelText());
    seen_->rows = dialog->PlainList()->GetCount();
    return wxID_CANCEL;
  }

 private:
  SeenAchievementsDialog* seen_;
};

TEST_F(AchievementsDialogTest, TheMainWindowOpensItForTheSelectedGame) {
  OpenMainFrame("alice", "alice-pass");
  SeenAchievementsDialog seen;
  wxTEST_DIALOG(frame_->ShowAchievements(), CloseAchievements(&seen));
  EXPECT_EQ(seen.title, "Demo Game - achievements");
  EXPECT_EQ(seen.status, "0 of 3 unlocked.");
  EXPECT_EQ(seen.rows, 3u);
}

}  // namespace
}  // namespace cvtest
