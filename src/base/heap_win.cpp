#include "base/heap.h"

namespace tavmir::base {

// The Windows heap has no per-thread arenas to confine.
void ConfineHeap() {}

}  // namespace tavmir::base
