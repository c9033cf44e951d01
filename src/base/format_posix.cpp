// POSIX halves of format.h: errno texts and local time.
#include <time.h>

#include "base/format.h"

namespace tavmir::base {

std::string SystemErrorText(int err) { return ErrnoText(err); }

void LocalTime(std::time_t t, std::tm& out, long& offsetSec) {
  out = std::tm{};
  localtime_r(&t, &out);
  offsetSec = out.tm_gmtoff;
}

}  // namespace tavmir::base
