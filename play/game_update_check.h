#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cv {

class ServerClient;

// The refusal a game that signs in on its own receives while its installed
// build is not the server's.
inline constexpr char kUpdateRefusal[] =
    "This game has an update. The launcher is closing it to install the update, and will start it again.";

// Whether the copy of `slug` installed here must be updated before it runs
// (NeedsUpdate against the server's current build). When the build names no
// version, an install recorded the catalogue's latest_version, so the
// catalogue is asked for it. False, so that the game is let in, whenever the
// answer is unknown: the game is not installed, the server does not answer or
// announces no build, or (build without a version) the catalogue is
// unavailable or does not list the game. Reads files and talks to the server
// on the calling thread; keeps no state; any thread.
bool InstalledGameNeedsUpdate(ServerClient& client, const std::string& slug);

// The request-game check the local service runs when a game it did not start
// asks to sign in: "" lets the game in; when InstalledGameNeedsUpdate, it
// calls `restart` with the slug (on the calling thread, so `restart` must
// touch no window) and returns kUpdateRefusal. Runs on the service's handler
// threads, several at once. Holds shared ownership of `client`.
std::function<std::string(const std::string&)> MakeUpdateRefusingCheck(
    std::shared_ptr<ServerClient> client, std::function<void(const std::string&)> restart);

}  // namespace cv
