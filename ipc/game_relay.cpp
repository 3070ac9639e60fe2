#include "ipc/game_relay.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "client/server_client.h"
#include "net/json_util.h"
#include "net/operations.h"
#include "platform/memory.h"

namespace cv {
namespace {

// A hello names a game or carries a 48-character token: anything longer is
// no hello of a game, and is not read.
constexpr std::uint32_t kMaxHelloPayload = 4096;
// After a frame or reply of at least this size the freed memory is handed
// back, so that a few large saves do not stay resident for good.
constexpr std::size_t kLargeFrame = 1024 * 1024;

constexpr char kUnrecognizedToken[] = "unrecognized launch token";
constexpr char kNobodySignedIn[] = "nobody is signed in to the launcher yet";
constexpr char kUnsupportedOpcode[] = "unsupported opcode on local hop";
constexpr char kServerDidNotAnswer[] = "the server did not answer";
constexpr char kNoTicket[] = "the server would not issue a ticket";
constexpr char kNoTokenSource[] = "the launcher could not issue a launch token";

std::string NotInCatalogText(const std::string& slug) {
  return "the account server's catalog has no game called '" + slug +
         "', so it cannot be signed in to. Its catalog entry is missing.";
}

// Every reply is built from values that came through the strict JSON parser
// or from this file, so serialisation fails only for a refusal text of the
// request-game check that is not valid UTF-8; that one is sent with the bad
// bytes replaced rather than not at all.
Frame ReplyFrame(std::uint16_t opcode, const Json& value) {
  if (std::optional<Frame> frame = MakeJsonFrame(opcode, value)) return std::move(*frame);
  Frame frame;
  frame.opcode = opcode;
  frame.payload = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return frame;
}

bool SendError(FramedConnection& connection, const std::string& message) {
  return connection.WriteFrame(ReplyFrame(kErrorOpcode, Json{{"message", message}}));
}

// The fields of a request, parsed when first asked for: most requests have
// none that the relay reads. A payload that is not a JSON object reads as {}.
class RequestFields {
 public:
  explicit RequestFields(const Frame& frame) : frame_(frame) {}

  const Json& Get() {
    if (!value_) {
      value_ = ParseJsonPayload(frame_.payload);
      if (IsInvalidJson(*value_) || !value_->is_object()) value_ = Json::object();
    }
    return *value_;
  }

 private:
  const Frame& frame_;
  std::optional<Json> value_;
};

std::string TextField(const Json& fields, const char* name) {
  return JsonMember<std::string>(fields, name, "");
}

// The server's reply is handed on as it is, moved rather than copied.
Json WholeReplyOr(std::optional<Json> reply, Json fallback) {
  if (reply && reply->is_object()) return std::move(*reply);
  return fallback;
}

Json DidNotAnswer() { return Json{{"ok", false}, {"error", kServerDidNotAnswer}}; }

}  // namespace

RelayConnectionEnd::~RelayConnectionEnd() {
  if (!ownToken_.empty()) host_.RemoveToken(ownToken_);
  host_.CloseConnection(connection_);
}

Json RelaySession::HandleRequest(const Frame& frame, std::uint16_t* opcode) {
  ServerClient* client = host_.Client();
  const std::string& game = game_;
  RequestFields fields(frame);
  *opcode = ReplyTo(frame.opcode);
  if (client == nullptr) {
    // Only reachable for a connection served before the service started.
    *opcode = kErrorOpcode;
    return Json{{"message", kServerDidNotAnswer}};
  }
  switch (frame.opcode) {
    case Wire(Op::LoadSave): {
      std::optional<Json> save = client->LoadSave(game);
      if (!save) return Json{{"ok", false}};
      // Saves may be megabytes; move rather than copy through an initializer list.
      Json reply = Json::object();
      reply["ok"] = true;
      reply["save"] = std::move(*save);
      return reply;
    }
    case Wire(Op::StoreSave): {
      bool ok = false;
      const Json& request = fields.Get();
      auto it = request.find("save");
      if (it != request.end()) ok = client->StoreSave(game, *it);
      return Json{{"ok", ok}};
    }
    case Wire(Op::GetAchievements): {
      std::optional<Json> list = client->GetAchievements(game);
      return Json{{"achievements", list && list->is_array() ? std::move(*list) : Json::array()}};
    }
    case Wire(Op::UnlockAchievement):
      return WholeReplyOr(client->UnlockAchievement(game, TextField(fields.Get(), "code")),
                          Json{{"ok", false}, {"newly_unlocked", false}});
    case Wire(Op::GetFriends): {
      std::optional<Json> list = client->GetFriends();
      if (list) return Json{{"ok", true}, {"friends", list->is_array() ? std::move(*list) : Json::array()}};
      return Json{{"ok", false}, {"friends", Json::array()}};
    }
    case Wire(Op::AddFriend):
      return WholeReplyOr(client->AddFriend(TextField(fields.Get(), "friend")), DidNotAnswer());
    case Wire(Op::AnswerFriend):
      return WholeReplyOr(
          client->AnswerFriend(TextField(fields.Get(), "friend"), TextField(fields.Get(), "action")),
          DidNotAnswer());
    case Wire(Op::SetPresence):
      return Json{{"ok", client->SetPresence(game, TextField(fields.Get(), "status"),
                                             TextField(fields.Get(), "joinable"))}};
    case Wire(Op::GetGameTicket): {
      std::string error;
      std::string ticket = client->GetGameTicket(game, &error);
      if (ticket.empty()) {
        return Json{{"ok", false}, {"error", error.empty() ? std::string(kNoTicket) : error}, {"game", game}};
      }
      Json reply{{"ok", true}, {"ticket", ticket}};
      // Taken only after a ticket was issued, so a failed request keeps it.
      if (std::optional<Json> intent = host_.TakeIntent(game)) reply["intent"] = std::move(*intent);
      return reply;
    }
    case Wire(Op::SendMessage):
      return WholeReplyOr(client->SendMessage(TextField(fields.Get(), "to"), TextField(fields.Get(), "body")),
                          DidNotAnswer());
    default:
      *opcode = kErrorOpcode;
      return Json{{"message", kUnsupportedOpcode}};
  }
}

bool RelaySession::Admit(RelayConnectionEnd& end) {
  FramedConnection& connection = connection_;
  std::optional<Frame> hello = connection.ReadFrame(kMaxHelloPayload);
  host_.HelloRead(connection);
  if (!hello || hello->opcode != Wire(Op::Hello)) return false;
  Json payload = ParseJsonPayload(hello->payload);
  if (IsInvalidJson(payload)) return false;

  const std::string token = TextField(payload, "token");
  if (std::optional<std::string> tokenGame = host_.FindTokenGame(token)) {
    game_ = std::move(*tokenGame);
  } else {
    const std::string requested = TextField(payload, "request_game");
    if (requested.empty()) {
      SendError(connection, kUnrecognizedToken);
      return false;
    }
    if (!host_.IsSignedIn()) {
      SendError(connection, kNobodySignedIn);
      return false;
    }
    if (!host_.IsCatalogSlug(requested)) {
      SendError(connection, NotInCatalogText(requested));
      return false;
    }
    if (host_.ClaimToken(requested).empty()) {
      std::string refusal = host_.CheckRequestGame(requested);
      if (!refusal.empty()) {
        SendError(connection, refusal);
        return false;
      }
      std::string own = host_.IssueConnectionToken(requested);
      if (own.empty()) {
        SendError(connection, kNoTokenSource);
        return false;
      }
      end.HoldOwnToken(std::move(own));
    }
    game_ = requested;
  }

  Json reply{{"ok", true}};
  if (!end.ownToken().empty()) reply["token"] = end.ownToken();
  return connection.WriteFrame(ReplyFrame(Wire(Op::HelloReply), reply));
}

RelaySession::~RelaySession() {
  if (connection_.IsOpen()) host_.CloseConnection(connection_);
}

void RelaySession::Run() {
  // Declared first, so that it runs on every way out of here.
  RelayConnectionEnd end(host_, connection_);
  if (!Admit(end)) return;
  for (;;) {
    bool large = false;
    bool written = false;
    {
      std::optional<Frame> request = connection_.ReadFrame();
      if (!request) return;
      std::uint16_t opcode = 0;
      Json reply = HandleRequest(*request, &opcode);
      const Frame frame = ReplyFrame(opcode, reply);
      large = request->payload.size() >= kLargeFrame || frame.payload.size() >= kLargeFrame;
      written = connection_.WriteFrame(frame);
    }
    if (large) platform::ReleaseFreedMemory();
    if (!written) return;
  }
}

void HandleClient(RelayHost& host, FramedConnection connection) {
  RelaySession(host, std::move(connection)).Run();
}

}  // namespace cv
