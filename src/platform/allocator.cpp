#include "platform/allocator.hpp"

// The allocator's calls, present when the program is linked with mimalloc (the release executable).
extern "C" int mi_version() __attribute__((weak));
extern "C" void mi_option_set(int option, long value) __attribute__((weak));
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace platform::allocator {

void return_freed_memory_at_once() {
  // The option's number in the 2.x releases (mi_option_decommit_delay, named mi_option_purge_delay from 2.1).
  constexpr int kDecommitDelay = 15;
  if (mi_version == nullptr || mi_option_set == nullptr) return;
  if (int v = mi_version(); v >= 200 && v < 300) mi_option_set(kDecommitDelay, 0);
}

void release_freed_memory() {
  if (mi_collect != nullptr) mi_collect(true);
}

}  // namespace platform::allocator
