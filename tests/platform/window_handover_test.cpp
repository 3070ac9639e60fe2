// The window hand-over over a real session bus daemon of the test's own: the
// publishing side iterates GLib's default main context on the test's thread,
// as a GTK program's GUI thread does, and the asking side runs on threads of
// its own, as a second process would.
#include "platform/window_handover.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "support/private_bus.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;
using cv::platform::AskPublishedWindowForward;
using cv::platform::PublishedWindow;

constexpr char kName[] = "com.CorvessaVevururovaz.Test.h0123abcd";

class WindowHandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    busEnv_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }

  // Asks on a thread of its own while this thread runs the main context, the
  // way the publishing program's event loop would, until the answer is in.
  bool AskWhileIterating(const std::string& name) {
    auto answer = std::async(std::launch::async, [name] { return AskPublishedWindowForward(name); });
    while (answer.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    return answer.get();
  }

  // Runs the main context until `done` holds or the time is up.
  static bool IterateUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  cvtest::PrivateBus bus_;
  std::optional<cvtest::ScopedEnv> busEnv_;
};

TEST_F(WindowHandOverTest, AskingANameNobodyHoldsFails) { EXPECT_FALSE(AskPublishedWindowForward(kName)); }

TEST_F(WindowHandOverTest, TheHolderShowsItsWindowOnItsOwnThreadOncePerRequest) {
  int shown = 0;
  std::thread::id shownOn;
  auto published = PublishedWindow::Publish(kName, [&] {
    ++shown;
    shownOn = std::this_thread::get_id();
  });
  ASSERT_NE(published, nullptr);
  EXPECT_TRUE(AskWhileIterating(kName));
  EXPECT_TRUE(IterateUntil([&] { return shown == 1; }));
  EXPECT_EQ(shownOn, std::this_thread::get_id());
  EXPECT_TRUE(AskWhileIterating(kName));
  EXPECT_TRUE(IterateUntil([&] { return shown == 2; }));
  EXPECT_FALSE(AskWhileIterating("com.CorvessaVevururovaz.Test.other")) << "another name is nobody's";
  EXPECT_EQ(shown, 2);
}

TEST_F(WindowHandOverTest, ANameHeldByAnotherCannotBeTakenAndIsFreeAgainWhenDropped) {
  int firstShown = 0;
  int secondShown = 0;
  auto first = PublishedWindow::Publish(kName, [&] { ++firstShown; });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(PublishedWindow::Publish(kName, [&] { ++secondShown; }), nullptr);
  EXPECT_TRUE(AskWhileIterating(kName));
  EXPECT_TRUE(IterateUntil([&] { return firstShown == 1; }));

  first.reset();
  EXPECT_FALSE(AskWhileIterating(kName)) << "the name went with its holder";
  auto second = PublishedWindow::Publish(kName, [&] { ++secondShown; });
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(AskWhileIterating(kName));
  EXPECT_TRUE(IterateUntil([&] { return secondShown == 1; }));
  EXPECT_EQ(firstShown, 1);
}

TEST_F(WindowHandOverTest, ABusyHolderCountsAsReachedAndShowsWhenItsLoopTurns) {
  std::atomic<int> shown{0};
  auto published = PublishedWindow::Publish(kName, [&] { ++shown; });
  ASSERT_NE(published, nullptr);
  // This thread does not run the main context while the request is made, as
  // when the holder's GUI thread waits for the account server.
  EXPECT_TRUE(AskPublishedWindowForward(kName));
  EXPECT_EQ(shown.load(), 0);
  EXPECT_TRUE(IterateUntil([&] { return shown.load() == 1; }));
}

TEST_F(WindowHandOverTest, NamesThatAreNoWellKnownBusNamesAreRefused) {
  for (const char* name :
       {"", "nodots", "com.1digit.App", ":1.42", "com..App", "com.App.", "com.App-x.y z"}) {
    EXPECT_EQ(PublishedWindow::Publish(name, [] {}), nullptr) << "'" << name << "'";
    EXPECT_FALSE(AskPublishedWindowForward(name)) << "'" << name << "'";
  }
}

TEST(WindowHandOverNoBusTest, WithoutASessionBusNothingIsPublishedOrAsked) {
  cvtest::TempDir runtime;
  cvtest::ScopedEnv noAddress("DBUS_SESSION_BUS_ADDRESS", "");
  cvtest::ScopedEnv emptyRuntime("XDG_RUNTIME_DIR", runtime.str());
  EXPECT_EQ(PublishedWindow::Publish(kName, [] {}), nullptr);
  EXPECT_FALSE(AskPublishedWindowForward(kName));
}

}  // namespace
