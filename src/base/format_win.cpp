// Windows halves of format.h: Win32 error texts and local time.
#include <time.h>

#include "base/format.h"
#include "base/wintext.h"

namespace tavmir::base {

std::string SystemErrorText(int err) { return WinErrorText(static_cast<unsigned long>(err)); }

void LocalTime(std::time_t t, std::tm& out, long& offsetSec) {
  out = std::tm{};
  if (::localtime_s(&out, &t) != 0) {
    ::gmtime_s(&out, &t);
    offsetSec = 0;
    return;
  }
  // The local fields read as UTC give the instant shifted by the offset.
  std::tm copy = out;
  std::time_t shifted = ::_mkgmtime(&copy);
  offsetSec = shifted == static_cast<std::time_t>(-1) ? 0 : static_cast<long>(shifted - t);
}

}  // namespace tavmir::base
