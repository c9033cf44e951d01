// Device IDs: nine decimal digits, the first not 0 (100000000..999999999).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmir::protocol {

// NewDeviceID draws a uniformly random ID from the system's cryptographic
// random source. Any thread.
[[nodiscard]] Result<std::string> NewDeviceID();

// FormatDeviceID shows a nine-character ID as three groups of three digits
// ("123 456 789"); any other string is returned unchanged.
std::string FormatDeviceID(std::string_view id);

// IsDeviceID reports whether id is nine digits with a non-zero first digit.
bool IsDeviceID(std::string_view id);

}  // namespace tavmir::protocol
