#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cv {

class LocalIpcServer;
class ServerClient;

// The check the local service runs when a game it did not start asks to sign
// in: "" lets the game in; when the installed build is older than the
// server's, it posts RestartForUpdate to the live main window and returns the
// refusal sentence. Runs on the service's handler threads, several at once;
// it touches no window itself. Holds shared ownership of `client`.
std::function<std::string(const std::string&)> MakeRequestGameCheck(std::shared_ptr<ServerClient> client);

// The callable a started game's watcher thread runs when the game ends: it
// removes the game's launch token (when the service still exists) and posts
// ReturnFromPlaying to the live main window, which does nothing once the
// window is gone. Holds the service only weakly, so a running game does not
// keep the service listening after the window has closed.
std::function<void()> MakeGameEndedCallback(std::weak_ptr<LocalIpcServer> service, std::string token);

// Ends, for good, the posting to the GUI thread that the two callables above
// do from other threads; a post under way is waited for. The application
// object calls it as its destruction begins, so that a game ending or signing
// in meanwhile never posts to an application being destroyed or freed. Any
// thread.
void StopPostingToGuiThread();

}  // namespace cv
