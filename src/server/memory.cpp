// The server's allocator settings (glibc's malloc).
#include "server/memory.h"

#include <malloc.h>

namespace server {

void tuneAllocator()
{
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void releaseFreeMemory(std::size_t bytes)
{
    if (bytes >= kLargeCallBytes)
        malloc_trim(0);
}

}  // namespace server
