/*
 * Converts between JSON text and Json values and reads typed fields out of objects. Library
 * exceptions from parsing become Errors in Parse, which ParseObject builds on. Every Get clears
 * its output first and looks the key up through find, so an absent key, a null and a non-object
 * all leave the zero value and succeed. Wrong types are reported through TypeError.
 */
#include "base/json.h"

#include <limits>

namespace tavmir::base::json {

namespace {

// escapeMarkup writes '<', '>' and '&' as JSON escapes; in JSON text these
// characters only occur inside strings, so a plain replacement is exact.
std::string escapeMarkup(const std::string& raw) {
  std::string out;
  // A lower bound only: each escaped character grows from one byte to six.
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string Dump(const Json& j) {
  // An indent of -1 selects the compact form. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the library's default would throw out of this function.
  return escapeMarkup(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string DumpIndented(const Json& j, int indent) {
  return escapeMarkup(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

Bytes DumpBytes(const Json& j) { return ToBytes(Dump(j)); }

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return MakeError(std::string("json: invalid input: ") + e.what());
  }
}

Result<Json> ParseObject(std::string_view text) {
  auto j = Parse(text);
  if (!j) return j;
  // A top-level null becomes an empty object, so callers can read fields without a special case.
  if (j->is_null()) return Json::object();
  if (!j->is_object()) return MakeError("json: cannot unmarshal " + KindName(*j) + " into object");
  return j;
}

// Folds the library's three number kinds into one word, as error texts do not tell integers from
// floats.
std::string KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

// For a string under "port" read as int, the text is "json: cannot unmarshal string into field
// port of type int".
Error TypeError(const Json& j, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + KindName(j) + " into field " + std::string(key) + " of type " +
               std::string(type));
}

namespace {
// Returns a pointer into obj, valid only while obj lives unchanged; nullptr stands for absent,
// null or not an object.
const Json* find(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

Status Get(const Json& obj, const char* key, std::string& out) {
  out.clear();
  const Json* v = find(obj, key);
  if (!v) return {};
  if (!v->is_string()) return MakeError(TypeError(*v, key, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

Status Get(const Json& obj, const char* key, bool& out) {
  out = false;
  const Json* v = find(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return MakeError(TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

Status Get(const Json& obj, const char* key, int64_t& out) {
  out = 0;
  const Json* v = find(obj, key);
  if (!v) return {};
  // is_number_integer is true for unsigned values as well, so they are excluded here and
  // range-checked below. Floats match neither branch: 1.0 is refused even though it is whole.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return MakeError(TypeError(*v, key, "int64"));
}

Status Get(const Json& obj, const char* key, int& out) {
  out = 0;
  int64_t wide = 0;
  // The inner Get fails only after find has returned a value, so dereferencing a second find is
  // sound. The error is rebuilt to name "int" instead of "int64".
  if (auto st = Get(obj, key, wide); !st) return MakeError(TypeError(*find(obj, key), key, "int"));
  // 3000000000 passes the 64-bit read but is refused here where int has 32 bits, rather than being
  // cut short.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return MakeError(TypeError(*find(obj, key), key, "int"));
  out = static_cast<int>(wide);
  return {};
}

Status Get(const Json& obj, const char* key, uint64_t& out) {
  out = 0;
  const Json* v = find(obj, key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  // The parser stores non-negative integers as unsigned, but a value put in by code as int64_t is
  // stored signed, so 5 can arrive either way.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return {};
  }
  return MakeError(TypeError(*v, key, "uint64"));
}

Status Get(const Json& obj, const char* key, double& out) {
  out = 0;
  const Json* v = find(obj, key);
  if (!v) return {};
  // Integers are accepted too and converted, which may round beyond 2^53.
  if (!v->is_number()) return MakeError(TypeError(*v, key, "float64"));
  out = v->get<double>();
  return {};
}

Status Get(const Json& obj, const char* key, std::vector<std::string>& out) {
  out.clear();
  const Json* v = find(obj, key);
  if (!v) return {};
  if (!v->is_array()) return MakeError(TypeError(*v, key, "[]string"));
  for (const auto& el : *v) {
    // One wrong element fails the read, with the element's kind in the error; out keeps the
    // strings before it.
    if (!el.is_string()) return MakeError(TypeError(el, key, "string"));
    out.push_back(el.get<std::string>());
  }
  return {};
}

Status GetBytes(const Json& obj, const char* key, Bytes& out) {
  out.clear();
  std::string s;
  // A non-string value is reported as "[]uint8", the type wanted by the caller, not as the string
  // used in between.
  if (auto st = Get(obj, key, s); !st) return MakeError(TypeError(*find(obj, key), key, "[]uint8"));
  auto d = Base64Decode(s);
  if (!d) return MakeError("json: field " + std::string(key) + ": " + d.error().message());
  out = std::move(*d);
  return {};
}

}  // namespace tavmir::base::json
