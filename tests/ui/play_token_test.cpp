// Play when the local service cannot issue a launch token.

#include <filesystem>
#include <string>

#include "play_fixture.h"

namespace cvtest {
namespace {

class PlayTokenTest : public PlayTest {};

TEST_F(PlayTokenTest, NoLaunchTokenMeansTheGameIsNotStarted) {
  const std::filesystem::path started = root_.path() / "game-started";
  InstallFakeGame("tiny", {{kProgram, ScriptGame("touch '" + started.string() + "'")}}, "1.0");
  cv::MainFrame* frame = Open(kNoArchiveBuild);
  ASSERT_NE(frame, nullptr);
  // The operating system's random source fails.
  service_->SetRandomSource([](void*, std::size_t) { return false; });
  wxTEST_DIALOG(frame->LaunchGame(frame->Catalog()[0], cv::Json{{"join", "room-1"}}),
                ExpectMessage("Play", "Failed to start the game.", wxID_OK, wxICON_ERROR));
  EXPECT_EQ(Status(frame), "Could not start the game.");
  EXPECT_FALSE(frame->IsPlaying());
  EXPECT_FALSE(service_->TakeIntent("tiny").has_value());
  // Give a started program time to show itself before concluding it never ran.
  EXPECT_FALSE(PumpUntil([&] { return std::filesystem::exists(started); }, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace cvtest
