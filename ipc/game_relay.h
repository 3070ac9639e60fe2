#pragma once

#include "net/framed_connection.h"

namespace cv {

class LocalIpcState;

// Serves one game connection from its hello to its end, on the calling
// (handler) thread, and owns the connection throughout.
//
// The hello decides which game the connection speaks for; a refused hello
// gets one error reply and the connection is closed, and a first frame that
// is missing, of another opcode or not JSON closes it with nothing sent.
// After that, every request frame gets exactly one reply, in order, until
// the game closes the connection or a read or write fails. Requests are
// relayed through `server`'s ServerClient with the connection's game filled
// in by the launcher, never taken from the request. An account-server failure
// becomes the failure reply of the request concerned and never ends the
// connection. A request payload that is not JSON, or not an object, counts as
// an empty object, and a field of the wrong type as absent.
//
// On the way out, a launch token issued for this connection alone is removed.
// A hello frame longer than a few KiB is not read: the connection is closed
// with nothing sent.
void HandleClient(LocalIpcState& server, FramedConnection connection);

}  // namespace cv
