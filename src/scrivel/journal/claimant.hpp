#pragma once
// Who holds a runtime claim. A claim receipt names the process that wrote it: {"pid", "start_time"}, the
// start time being the kernel's (field 22 of /proc/<pid>/stat, clock ticks since boot), so a pid the
// kernel handed to a later process does not count as the claimant. A claim whose claimant is gone (a
// daemon killed with -9) no longer holds its command, which another runtime may then claim again.

#include <cstdint>
#include <optional>

#include "platform/json.hpp"

namespace scrivel {

// The start time of process `pid`; none when it does not run (or /proc cannot tell).
std::optional<std::int64_t> process_start_time(std::int32_t pid);
// {"pid", "start_time"} of this process.
platform::json::object this_process_claimant();
// Whether the claim receipt's claimant still runs. A receipt that names no claimant holds nothing.
bool claimant_alive(const platform::json::object& receipt);
// Whether the claim receipt names this very process.
bool claimed_by_this_process(const platform::json::value& receipt);

}  // namespace scrivel
