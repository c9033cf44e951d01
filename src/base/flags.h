// Command-line options with the program's documented semantics.
//
// An option is written with one or two leading dashes; its value follows
// after "=" in the same argument or as the next argument. A boolean option
// given alone means true and takes a value only after "=" (1, t, T, true,
// True, TRUE / 0, f, F, false, False, FALSE). Integers take an optional sign
// and a decimal number or a base prefix (0x, 0o or a leading 0, 0b). Parsing
// stops at the first argument that is not an option, or after a lone "--".
// "-h" and "-help" ask for the usage text unless defined as options.
//
// Owned by the start-up code of one program; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavmir::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string error;              // the one-line complaint for Outcome::Error
    std::vector<std::string> rest;  // arguments after the options
  };
  // Parse reads args (without the program name) into the targets.
  ParseResult Parse(const std::vector<std::string>& args);

  // Usage is "Usage of <program>:" and one entry per option, alphabetically.
  std::string Usage() const;
  // Set reports whether the option was given on the command line.
  bool Set(const std::string& name) const;

 private:
  enum class Kind { String, Bool, Int };
  struct Flag {
    Kind kind;
    void* target;
    std::string def;
    std::string usage;
    bool set = false;
  };
  bool setValue(Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
};

// ParseInt64 reads an integer the way options do (sign, 0x/0o/0/0b); false
// on syntax errors or overflow.
bool ParseInt64(const std::string& s, int64_t& out);

}  // namespace tavmir::base
