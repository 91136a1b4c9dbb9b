#pragma once
// What the program asks of its allocator. Both calls do nothing when the program is not linked with mimalloc
// (the tests and tools linked without it).

namespace platform::allocator {

// Makes the allocator hand freed memory back to the system at once instead of after a delay, for the rest of
// the process. The allocator gives a freed range back only when later work of the same thread comes by after
// the delay, so a thread that freed much and then waited (a chat between rounds, a gateway after a burst of
// runs) kept it resident.
void return_freed_memory_at_once();

// Hands the memory the calling thread freed back to the system now.
void release_freed_memory();

}  // namespace platform::allocator
