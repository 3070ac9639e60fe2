#pragma once

#include <cstdint>

namespace cv {

// The opcodes of both conversations that run over frames: the launcher with
// the account server, and games with the launcher's local service. The
// launcher spells opcode numbers only here; everything else names them.
//
// The local relay answers a request with the opcode one above it (ReplyTo),
// and forwards each request it relays to the account server under the same
// opcode, so the account-server names below double as the local request names.
enum class Op : std::uint16_t {
  // Both conversations.
  Error = 3,  // the error reply; payload {"message": text} on the local hop

  // Local game hop only.
  Hello = 1,       // first frame of a game: {"token"} or {"request_game"}
  HelloReply = 2,  // {"ok": true}, plus "token" when one was issued

  // Account server: the session and the request catalogue.
  ResumeSession = 1,
  GetGames = 10,
  GetBuildInfo = 12,
  Login = 20,
  CreateAccount = 22,
  UpdateAccount = 28,
  LoadSave = 30,
  StoreSave = 32,
  GetAchievements = 40,
  UnlockAchievement = 42,
  GetFriends = 46,
  AddFriend = 48,
  AnswerFriend = 50,
  SetPresence = 52,
  ResendVerificationCode = 54,
  VerifyEmail = 56,
  GetGameTicket = 58,
  LookUpUser = 68,
  UpdateUser = 70,
  ResendUserVerification = 72,
  SendMessage = 74,
  GetMessages = 76,
  GetUserAchievements = 78,
  ListAccounts = 80,
};

// The value carried in a frame header.
constexpr std::uint16_t Wire(Op op) { return static_cast<std::uint16_t>(op); }

// The opcode of the local relay's answer to a request of opcode `request`
// (for an Op: ReplyTo(Wire(op))). Wraps at 65535 like the header field.
constexpr std::uint16_t ReplyTo(std::uint16_t request) { return static_cast<std::uint16_t>(request + 1); }

}  // namespace cv
