// Test support: ScopedEnv sets (or, with nullopt, removes) an environment
// variable for one test and puts the old value back. Not thread-safe, like
// the environment itself; tests only.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tavmir::base::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tavmir::base::testing
