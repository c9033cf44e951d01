/*
 * Builds printf-style strings and turns error codes into texts that start in lower case.
 * ErrorCodeText chooses the source by category, and only the first letter is changed.
 */
#include "base/format.h"

#include <cstdarg>
#include <cstdio>
#include <system_error>

namespace tavmir::base {

std::string Sprintf(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return {};
  }
  // n excludes the terminator: 255 characters fit the buffer, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, static_cast<size_t>(n));
  }
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

std::string ErrnoText(int err) {
  std::string m = std::error_code(err, std::generic_category()).message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

std::string ErrorCodeText(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return ErrnoText(ec.value());
  if (ec.category() == std::system_category()) return SystemErrorText(ec.value());
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

}  // namespace tavmir::base
