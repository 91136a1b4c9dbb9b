#pragma once
// Test helpers: what a cloned project, a home or a served folder may hold where the product expects a file (a
// FIFO, a link to a device, a sparse file far past any bound), planted for the tests of the bounded reads.

#include <cstdint>
#include <string>

namespace testsupport {

enum class Planted { Fifo, DevZero, Sparse };

// "FIFO", "link to /dev/zero" or "sparse file".
const char* planted_name(Planted what);

// Puts `what` at `path` in place of whatever was there, its folders made: a FIFO nobody opens for writing, a
// link to /dev/zero, or a sparse file of `sparse_bytes` whose start holds `head`. A failure is the test's.
void plant(const std::string& path, Planted what, std::uintmax_t sparse_bytes, const std::string& head = "");

}  // namespace testsupport
