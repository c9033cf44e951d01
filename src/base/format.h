// printf-style formatting into std::string (the toolchain has no <format>).
#pragma once

#include <ctime>
#include <string>
#include <system_error>

// TAVMIR_PRINTF(f, a) marks a printf-style function for the compiler's
// format checks. With mingw-w64 the plain "printf" archetype is Microsoft's,
// which knows no %zu or %lld; the formatting actually used there is the GNU
// one (libstdc++ turns on __USE_MINGW_ANSI_STDIO), so it is checked as such.
#if defined(__MINGW32__) && !defined(__clang__)
#define TAVMIR_PRINTF(f, a) gnu::format(gnu_printf, f, a)
#else
#define TAVMIR_PRINTF(f, a) gnu::format(printf, f, a)
#endif

namespace tavmir::base {

[[TAVMIR_PRINTF(1, 2)]] std::string Sprintf(const char* fmt, ...);

// ErrnoText is the system's text for an errno value, starting in lower case
// like every error text of this program ("no such file or directory").
std::string ErrnoText(int err);

// SystemErrorText is the text of an error code of the operating system's
// own calls: errno values on POSIX, Win32 and Winsock codes on Windows
// (format_posix.cpp, format_win.cpp).
std::string SystemErrorText(int err);

// ErrorCodeText is the text of a std::error_code in the same lower-case
// form, whichever category it is of (the standard library reports file
// errors as errno values or as system codes).
std::string ErrorCodeText(const std::error_code& ec);

// LocalTime breaks t down in local time; offsetSec is the zone's offset
// from UTC at t (east positive).
void LocalTime(std::time_t t, std::tm& out, long& offsetSec);

}  // namespace tavmir::base
