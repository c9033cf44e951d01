/*
 * Turns command-line arguments into values stored in the caller's own variables. Registering an
 * option writes its default through the target pointer and records the pointer with its kind in
 * flags_; Parse then looks up each option there and setValue converts the text and stores it.
 * Register everything before Parse, since a later registration puts the default back, and keep the
 * targets alive until Parse has returned. A failed Parse does not undo the options it has already
 * stored.
 */
#include "base/flags.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tavmir::base {

namespace {

bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

// Backslash-escapes double quotes and backslashes, so the value a"b is shown as "a\"b" in messages
// and its end stays clear.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Strips the sign, picks the base from the prefix, then accumulates an unsigned magnitude whose
// range is checked last. out is written only on success.
bool ParseInt64(const std::string& text, int64_t& out) {
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.empty()) return false;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.erase(0, 2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.erase(0, 2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    // Stripping the prefix can leave nothing, as with "0b" alone, which the empty check below
    // refuses.
    s.erase(0, 2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A lone "0" is too short for this branch and stays decimal; "010" becomes "10" in base 8,
    // which is 8.
    base = 8;
    s.erase(0, 1);
  }
  if (s.empty()) return false;
  unsigned long long v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tests before multiplying, because unsigned arithmetic would wrap silently: v * base + d fits
    // exactly when v is at most (ULLONG_MAX - d) / base, rounded down.
    if (v > (ULLONG_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (neg) {
    // The negative range reaches one further than the positive one, so a magnitude of 2^63 passes
    // here and becomes INT64_MIN. Negating while still unsigned avoids signed overflow.
    if (v > static_cast<unsigned long long>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // def is moved only after its copy has gone into the target. Registering a name again replaces
  // the whole entry, including its set mark.
  flags_[name] = Flag{Kind::String, target, std::move(def), std::move(usage)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::Bool, target, def ? "true" : "false", std::move(usage)};
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::Int, target, std::to_string(def), std::move(usage)};
}

// The kind decides what the untyped target is cast back to, so it must match the pointer given at
// registration. On a conversion error the target and the set mark stay as they were.
bool FlagSet::setValue(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::Bool: {
      bool b;
      if (!parseBool(value, b)) return false;
      *static_cast<bool*>(f.target) = b;
      break;
    }
    case Kind::Int: {
      int64_t v;
      if (!ParseInt64(value, v)) return false;
      *static_cast<int64_t*>(f.target) = v;
      break;
    }
  }
  f.set = true;
  return true;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult res;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    res.outcome = Outcome::Error;
    res.error = std::move(msg);
    return res;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A single "-" and an empty argument also count as non-options and end up in rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: stop here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses "---x", "-=v" and the like before the lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=' only, so "-a=b=c" gives the value "b=c", and "-a=" gives an empty
    // value that still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup failed, which lets a program define its own "h" or "help".
      if (name == "help" || name == "h") {
        res.outcome = Outcome::Help;
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // The next argument is never consumed here: "-v false" sets v to true and leaves "false" to
      // be read as the first non-option.
      if (!hasValue) value = "true";
      if (!setValue(f, value)) return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" passes -5.
      value = args[i++];
    }
    if (!setValue(f, value)) {
      std::string why = "parse error";
      if (f.kind == Kind::Int) {
        // A well-formed number that does not fit is reported as such.
        std::string digits = value;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.erase(0, 1);
        bool allDigits = !digits.empty();
        for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
        if (allDigits) why = "value out of range";
      }
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " + why);
    }
  }
  // i is now just past the last option, its value or the "--", so rest starts at the first unread
  // argument.
  res.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return res;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::String) out += " string";
    if (f.kind == Kind::Int) out += " int";
    out += "\n    \t" + f.usage;
    // Defaults equal to a zero value are left out of the text.
    bool zero = f.def.empty() || f.def == "0" || f.def == "false";
    if (!zero) out += " (default " + (f.kind == Kind::String ? quote(f.def) : f.def) + ")";
    out += "\n";
  }
  return out;
}

bool FlagSet::Set(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

}  // namespace tavmir::base
