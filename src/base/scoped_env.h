// Test support: ScopedEnv sets (or, with nullopt, removes) an environment
// variable for one test and puts the old value back. Not thread-safe, like
// the environment itself; tests only. Values are UTF-8 (Windows: set
// through the wide environment, which child processes inherit; an empty
// value there removes the variable).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/process.h"
#ifdef _WIN32
#include "base/wintext.h"
#endif

namespace tavmir::base::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(Getenv(name)) { set(value); }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
#ifdef _WIN32
    ::_wputenv_s(Widen(name_).c_str(), v ? Widen(*v).c_str() : L"");
#else
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
#endif
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tavmir::base::testing
