#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cv {

class LocalIpcServer;
class ServerClient;

// The play flow's work that other threads hand to the GUI thread: each call
// below may come from any thread and reaches the main window only through a
// deferred call that finds the live main window (nothing happens once it is
// gone).

// The check the local service runs when a game it did not start asks to sign
// in (MakeUpdateRefusingCheck): when the installed build is older than the
// server's, it posts RestartForUpdate to the live main window and returns the
// refusal sentence. Runs on the service's handler threads, several at once;
// it touches no window itself. Holds shared ownership of `client`.
std::function<std::string(const std::string&)> MakeRequestGameCheck(std::shared_ptr<ServerClient> client);

// The callable a started game's watcher thread runs when the game ends: it
// removes the game's launch token (when the service still exists) and posts
// ReturnFromPlaying to the live main window. Holds the service only weakly,
// so a running game does not keep the service listening after the window has
// closed.
std::function<void()> MakeGameEndedCallback(std::weak_ptr<LocalIpcServer> service, std::string token);

// Posts ReturnFromPlaying to the live main window.
void PostReturnFromPlaying();

// Ends, for good, the posting to the GUI thread that the calls above do; a
// post under way is waited for. The application object calls it as its
// destruction begins, so that a game ending or signing in meanwhile never
// posts to an application being destroyed or freed.
void StopPostingToGuiThread();

}  // namespace cv
