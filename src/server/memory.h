#pragma once
// How the server uses the C library's allocator: large buffers come from the system and go back
// to it when released, and the free memory left by a large call is handed back after the call.

#include <cstddef>

namespace server {

// A call that moves this many bytes (request and answer) is a large one.
constexpr std::size_t kLargeCallBytes = 1u << 20;

// Once at start, before any thread: buffers of 256 KiB and more are mapped and unmapped one by one
// (a fixed threshold: by default glibc raises it to the largest buffer freed, and a provider
// answer of tens of megabytes then stays in the arena of the thread that served it).
void tuneAllocator();

// After a call that moved `bytes`: when it was a large one, the free pages of every arena go back
// to the system (cheap next to such a call); nothing is done for small calls.
void releaseFreeMemory(std::size_t bytes);

}  // namespace server
