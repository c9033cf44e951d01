// printf-style formatting into std::string (the toolchain has no <format>).
#pragma once

#include <string>

namespace tavmir::base {

[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* fmt, ...);

// ErrnoText is the system's text for an errno value, starting in lower case
// like every error text of this program ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace tavmir::base
