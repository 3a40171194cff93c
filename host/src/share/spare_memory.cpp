#include "share/spare_memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on the systems that have it

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane_sync::share {

void keep_large_blocks_apart() {
#if defined(__GLIBC__)
    // A fixed threshold: glibc otherwise raises it to the size of the
    // largest block freed so far, and from then on a listing's buffers are
    // carved from the heap and stay there.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void give_back_spare_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace corvane_sync::share
