#pragma once
// How the host gives memory back. A listing of a large library is built,
// turned into JSON and into the script that carries it to the page within a
// second, then dropped; without these the allocator keeps those pages for
// ever, and an idle app looks as big as its largest listing.

namespace corvane_sync::share {

// Large blocks get mappings of their own, so that freeing one returns its
// pages at once. Call once, before the threads start.
void keep_large_blocks_apart();

// Returns the pages that freed small blocks left inside the heap. Costs a
// walk over the heap: call it after a large piece of work, off the runtime.
void give_back_spare_memory();

}  // namespace corvane_sync::share
