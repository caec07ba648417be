// The buffers of GrowArray: small ones from the heap, large ones mappings of their own.

#include "data/growarray.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace data::growarray {

namespace {

// From this size on a buffer is a mapping: remapped when it grows or shrinks, its pages moved
// rather than copied, and given back to the system whole when it is released.
constexpr size_t kMapBytes = size_t(1) << 20;

size_t pages(size_t bytes)
{
    static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

bool mapped(size_t bytes)
{
    return bytes >= kMapBytes;
}

void* map(size_t bytes)
{
    void* p = ::mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return p;
}

}  // namespace

void* resize(void* p, size_t oldBytes, size_t newBytes, size_t keepBytes)
{
    if (newBytes == 0) {
        release(p, oldBytes);
        return nullptr;
    }
    if (p == nullptr || oldBytes == 0) {
        if (mapped(newBytes))
            return map(newBytes);
        void* q = std::malloc(newBytes);
        if (!q)
            throw std::bad_alloc();
        return q;
    }
    if (mapped(oldBytes) && mapped(newBytes)) {
        void* q = ::mremap(p, pages(oldBytes), pages(newBytes), MREMAP_MAYMOVE);
        if (q == MAP_FAILED)
            throw std::bad_alloc();
        return q;
    }
    if (!mapped(oldBytes) && !mapped(newBytes)) {
        void* q = std::realloc(p, newBytes);
        if (!q)
            throw std::bad_alloc();
        return q;
    }
    // Across the bound: the values move once, between a heap block and a mapping.
    void* q = mapped(newBytes) ? map(newBytes) : std::malloc(newBytes);
    if (!q)
        throw std::bad_alloc();
    if (keepBytes > 0)
        std::memcpy(q, p, std::min(keepBytes, newBytes));
    release(p, oldBytes);
    return q;
}

void release(void* p, size_t bytes)
{
    if (!p)
        return;
    if (mapped(bytes))
        ::munmap(p, pages(bytes));
    else
        std::free(p);
}

}  // namespace data::growarray
