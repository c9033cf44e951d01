// printf-style formatting into std::string (the toolchain has no <format>).
#pragma once

#include <string>

namespace tavmir::base {

[[gnu::format(printf, 1, 2)]] std::string Sprintf(const char* fmt, ...);

}  // namespace tavmir::base
