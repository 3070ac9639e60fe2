// ParseJsonPayload on arbitrary bytes, then the member helpers on whatever
// it gives. A value it accepts must serialise, and parse back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/framed_connection.h"
#include "net/json_util.h"
#include "net/operations.h"

namespace {

// Aborts instead of returning an error, so a failed comparison ends the process and the fuzzer
// keeps the input that caused it.
void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "json_payload: %s\n", what);
    std::abort();
  }
}

// Reads `name` of `object` with every supported type and checks each result
// against the member itself.
void ReadEveryType(const cv::Json& object, const std::string& name) {
  const char* n = name.c_str();
  const cv::Json* member = nullptr;
  // A value that is not an object leaves `member` null, so every helper below must then return its
  // default.
  if (object.is_object()) {
    // The helpers take a C string, so a name holding a NUL is looked up up
    // to that NUL, by them and here alike.
    auto it = object.find(std::string(n));
    // The pointer refers into `object`, which stays unchanged for the whole call.
    if (it != object.end()) member = &*it;
  }

  // With false as the default, a missing member, a member of another type and a stored false all
  // have to give false.
  const bool b = cv::JsonMember(object, n, false);
  Check(b == (member && member->is_boolean() && member->get<bool>()), "bool member");

  const std::string s = cv::JsonMember(object, n, "fallback");
  if (member && member->is_string()) {
    Check(s == member->get_ref<const std::string&>(), "string member");
  } else {
    Check(s == "fallback", "string default");
  }

  const int i = cv::JsonMember<int>(object, n, -7);
  const std::uint16_t u16 = cv::JsonMember<std::uint16_t>(object, n, 77);
  const std::uint64_t u64 = cv::JsonMember<std::uint64_t>(object, n, 7);
  const long long ll = cv::JsonMember<long long>(object, n, -8);
  // True for signed and unsigned integers but not for floating-point numbers, so a member such as
  // 3.0 must give all four defaults.
  if (member && member->is_number_integer()) {
    if (member->is_number_unsigned()) {
      const auto v = member->get<std::uint64_t>();
      Check(u64 == v, "unsigned 64-bit member");
      // A value outside the target type must give the default, not a truncated number: 65535 comes
      // back as it is, while 65536 gives 77 and not 0.
      Check(u16 == (v <= 0xFFFF ? v : 77), "unsigned 16-bit member");
      Check(i == (v <= 0x7FFFFFFF ? static_cast<int>(v) : -7), "int member from unsigned");
      Check(ll == (v <= 0x7FFFFFFFFFFFFFFFull ? static_cast<long long>(v) : -8),
            "long long member from unsigned");
    } else {
      // The signed case adds a lower bound: -1 gives 7 for the 64-bit unsigned read and 77 for the
      // 16-bit one, but stays -1 as int and long long.
      const auto v = member->get<long long>();
      Check(u64 == (v >= 0 ? static_cast<std::uint64_t>(v) : 7), "unsigned 64-bit member from signed");
      Check(u16 == (v >= 0 && v <= 0xFFFF ? v : 77), "unsigned 16-bit member from signed");
      Check(i == (v >= -2147483648LL && v <= 2147483647LL ? static_cast<int>(v) : -7), "int member");
      Check(ll == v, "long long member");
    }
  } else {
    Check(i == -7 && u16 == 77 && u64 == 7 && ll == -8, "integer defaults");
  }

  // Unlike the integer reads, this one converts between number kinds, so an integer member 3 must
  // read as 3.0.
  const double d = cv::JsonMember(object, n, 0.5);
  if (member && member->is_number()) {
    Check(d == member->get<double>(), "double member");
  } else {
    Check(d == 0.5, "double default");
  }

  const cv::Json whole = cv::JsonMember(object, n, cv::Json("absent"));
  Check(member ? whole == *member : whole == cv::Json("absent"), "JSON member");

  // A missing member or one of another type must give an empty array, so the result can be
  // iterated without a type check.
  const cv::Json array = cv::JsonArrayMember(object, n);
  Check(array.is_array(), "array member is an array");
  Check(member && member->is_array() ? array == *member : array.empty(), "array member");

  const cv::Json inner = cv::JsonObjectMember(object, n);
  Check(inner.is_object(), "object member is an object");
  Check(member && member->is_object() ? inner == *member : inner.empty(), "object member");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const cv::Json value = cv::ParseJsonPayload(payload);

  // Member names the launcher reads, and every member the value has.
  for (const char* name : {"ok", "error", "message", "token", "save", "games", "slug", "port", "", "\xff"})
    ReadEveryType(value, name);
  // Only object iterators have a key; calling key() while walking an array would throw.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      ReadEveryType(value, it.key());
      // The member may itself be a scalar or an array, which takes the helpers through their
      // non-object path.
      ReadEveryType(*it, "ok");
    }
  }

  // Rejected payloads stop here, after the helpers have already been run on the invalid value.
  if (cv::IsInvalidJson(value)) return 0;
  const std::optional<std::string> text = cv::SerializeJson(value);
  Check(text.has_value(), "an accepted value did not serialise");
  const cv::Json again = cv::ParseJsonPayload(*text);
  Check(!cv::IsInvalidJson(again), "serialised text did not parse");
  Check(again == value, "round trip changed the value");
  const std::uint16_t opcode = cv::Wire(cv::Op::GetAchievements);
  const std::optional<cv::Frame> frame = cv::MakeJsonFrame(opcode, value);
  Check(frame && frame->payload == *text && frame->opcode == opcode && frame->version == 1,
        "frame of an accepted value");
  return 0;
}
