// JSON helpers over nlohmann::json, for .cpp files only (the header is heavy).
//
// Writing: records are ordered_json objects filled in the documented key
// order; Put writes a key always, PutOmit leaves it out when the value is
// false, 0, empty or an empty list. Dump gives compact UTF-8 text with '<',
// '>' and '&' escaped as \u003c, \u003e, \u0026 (safe to embed in pages).
//
// Reading: Parse turns text into a value or an error; Get reads one key of
// an object: a missing key or null leaves the zero value, a wrong type is an
// error "json: cannot unmarshal <kind> into field <key> of type <type>".
// Unknown keys are ignored by construction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/error.h"

namespace tavmir::base::json {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& j);
// DumpIndented is Dump with the given indentation (no final line feed).
std::string DumpIndented(const Json& j, int indent);
Bytes DumpBytes(const Json& j);
[[nodiscard]] Result<Json> Parse(std::string_view text);
inline Result<Json> Parse(ByteView b) { return Parse(AsString(b)); }
// ParseObject also requires the top level to be an object (or null, read as
// an empty object).
[[nodiscard]] Result<Json> ParseObject(std::string_view text);
inline Result<Json> ParseObject(ByteView b) { return ParseObject(AsString(b)); }

std::string KindName(const Json& j);
Error TypeError(const Json& j, std::string_view key, std::string_view type);

// --- writers ---
inline void Put(Json& j, const char* key, const std::string& v) { j[key] = v; }
inline void Put(Json& j, const char* key, const char* v) { j[key] = v; }
inline void Put(Json& j, const char* key, bool v) { j[key] = v; }
inline void Put(Json& j, const char* key, int64_t v) { j[key] = v; }
inline void Put(Json& j, const char* key, int v) { j[key] = int64_t{v}; }
inline void Put(Json& j, const char* key, uint64_t v) { j[key] = v; }
inline void Put(Json& j, const char* key, double v) { j[key] = v; }
inline void PutBytes(Json& j, const char* key, ByteView v) { j[key] = Base64Encode(v); }

inline void PutOmit(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, bool v) {
  if (v) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, int v) {
  if (v != 0) j[key] = int64_t{v};
}
inline void PutOmit(Json& j, const char* key, double v) {
  if (v != 0) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// --- readers ---
[[nodiscard]] Status Get(const Json& obj, const char* key, std::string& out);
[[nodiscard]] Status Get(const Json& obj, const char* key, bool& out);
[[nodiscard]] Status Get(const Json& obj, const char* key, int64_t& out);
[[nodiscard]] Status Get(const Json& obj, const char* key, int& out);
[[nodiscard]] Status Get(const Json& obj, const char* key, uint64_t& out);
[[nodiscard]] Status Get(const Json& obj, const char* key, double& out);
[[nodiscard]] Status Get(const Json& obj, const char* key, std::vector<std::string>& out);
// GetBytes reads a padded base64 string.
[[nodiscard]] Status GetBytes(const Json& obj, const char* key, Bytes& out);

// GetList reads an array of objects with decodeOne; null or missing gives an
// empty list.
template <typename T, typename F>
[[nodiscard]] Status GetList(const Json& obj, const char* key, std::vector<T>& out, F decodeOne) {
  out.clear();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return MakeError(TypeError(*it, key, "array"));
  for (const auto& el : *it) {
    T v{};
    if (auto st = decodeOne(el, v); !st) return st;
    out.push_back(std::move(v));
  }
  return {};
}

}  // namespace tavmir::base::json
