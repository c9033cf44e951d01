/*
 * Draws new device IDs from OpenSSL's random source and, in two helpers that share no state with
 * it, groups an ID for display and checks its form.
 */
#include "protocol/device_id.h"

#include <openssl/rand.h>

#include <cstdio>

namespace tavmir::protocol {

Result<std::string> NewDeviceID() {
  // Rejection sampling keeps the draw uniform over [0, 900000000).
  constexpr uint32_t kRange = 900000000;
  // 4294967295 % 900000000 is 694967295, so the limit is 3600000000. Each of the 900000000 results
  // then comes from exactly four accepted values; larger draws are thrown back.
  constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kRange);
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      return MakeError("tavmir: random source failed");
    }
    if (v >= kLimit) continue;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09u", v % kRange + 100000000u);
    return std::string(buf);
  }
}

std::string FormatDeviceID(std::string_view id) {
  if (id.size() != 9) return std::string(id);
  std::string out;
  out.reserve(11);
  out.append(id.substr(0, 3)).append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6, 3));
  return out;
}

bool IsDeviceID(std::string_view id) {
  if (id.size() != 9 || id[0] == '0') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace tavmir::protocol
