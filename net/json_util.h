#pragma once

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <type_traits>

namespace cv {

using Json = nlohmann::json;

// Reads member `name` of `object` when `object` is a JSON object holding that
// member with a value of the type of `fallback`; otherwise returns `fallback`.
// Never throws. Integers accept any JSON integer that fits; floating-point
// defaults accept any JSON number.
template <typename T>
T JsonMember(const Json& object, const char* name, T fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(name);
  if (it == object.end()) return fallback;
  const Json& v = *it;
  if constexpr (std::is_same_v<T, bool>) {
    return v.is_boolean() ? v.get<bool>() : fallback;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.is_string() ? v.get_ref<const std::string&>() : fallback;
  } else if constexpr (std::is_floating_point_v<T>) {
    return v.is_number() ? v.get<T>() : fallback;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<unsigned long long>();
      return u <= static_cast<unsigned long long>(std::numeric_limits<T>::max()) ? static_cast<T>(u)
                                                                                 : fallback;
    }
    if (v.is_number_integer()) {
      auto s = v.get<long long>();
      return s >= 0 && static_cast<unsigned long long>(s) <=
                           static_cast<unsigned long long>(std::numeric_limits<T>::max())
                 ? static_cast<T>(s)
                 : fallback;
    }
    return fallback;
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      auto s = v.get<long long>();
      return s >= static_cast<long long>(std::numeric_limits<T>::min()) &&
                     s <= static_cast<long long>(std::numeric_limits<T>::max())
                 ? static_cast<T>(s)
                 : fallback;
    }
    if (v.is_number_unsigned()) {
      auto u = v.get<unsigned long long>();
      return u <= static_cast<unsigned long long>(std::numeric_limits<T>::max()) ? static_cast<T>(u)
                                                                                 : fallback;
    }
    return fallback;
  } else {
    static_assert(std::is_same_v<T, Json>, "unsupported member type");
    return v;
  }
}

inline std::string JsonMember(const Json& object, const char* name, const char* fallback) {
  return JsonMember<std::string>(object, name, std::string(fallback));
}

// The text member, or `fallback` when it is missing, not text, or empty.
inline std::string JsonNonEmptyMember(const Json& object, const char* name, const std::string& fallback) {
  std::string value = JsonMember<std::string>(object, name, std::string());
  return value.empty() ? fallback : value;
}

// The member as an array, or an empty array when it is missing or not one.
inline Json JsonArrayMember(const Json& object, const char* name) {
  if (object.is_object()) {
    auto it = object.find(name);
    if (it != object.end() && it->is_array()) return *it;
  }
  return Json::array();
}

// The member as an object, or an empty object when it is missing or not one.
inline Json JsonObjectMember(const Json& object, const char* name) {
  if (object.is_object()) {
    auto it = object.find(name);
    if (it != object.end() && it->is_object()) return *it;
  }
  return Json::object();
}

}  // namespace cv
