// Pixel conversion shared by the capturers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavmir::desktop {

// ConvertBGRX turns n pixels of 32-bit B, G, R, X bytes (what X servers and
// GDI hand out on little-endian machines) into R, G, B, 255. src and dst
// may not overlap. Any thread.
void ConvertBGRX(const uint8_t* src, uint8_t* dst, size_t n);

}  // namespace tavmir::desktop
