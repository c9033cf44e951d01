// Process-wide settings of the C heap. Called once, at start-up, before
// other threads run.
#pragma once

namespace tavmir::base {

// ConfineHeap keeps the C library from giving every busy thread a heap
// arena of its own. A program with a pool of request threads otherwise
// keeps each arena's freed memory (glibc: up to 8 per core), so one burst
// of large answers leaves tens of megabytes resident. Two arenas keep that
// bounded; small allocations still go through per-thread caches. Does
// nothing where the C library has no such arenas.
void ConfineHeap();

}  // namespace tavmir::base
