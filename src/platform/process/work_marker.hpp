#pragma once
// The marker of a piece of work's processes, and the process ids and descriptors through which a process is
// named for good.
//
// The processes that one piece of work starts (a tool call, a backend) carry a marker in their environment,
// the entry kWorkMarkerVariable=<marker>, which every process they start inherits unless it clears its
// environment. What records the work keeps the marker beside the process group; whoever takes over from the
// recorder once it is gone signals a process only after it read that exact marker in the process's
// /proc/<pid>/environ, through a pidfd opened before, so a record cannot point a signal at a process the work
// did not start. Those readers and signals are in process.hpp ("Marked work") and proc_tree.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::process {

inline constexpr std::string_view kWorkMarkerVariable = "TARNWICK_WORK_MARKER";
// The largest process id the kernel hands out whatever its pid_max (2^22).
inline constexpr std::int64_t kLargestPid = 4194304;

// A new marker: 128 random bits as 32 lowercase hexadecimal digits.
std::string new_work_marker();
// Whether `text` has the form new_work_marker gives.
bool is_work_marker(std::string_view text) noexcept;
// A process or group id as a record holds it: an integer in (1, kLargestPid]. None for anything else: 0, 1,
// a negative number, one that a 32-bit pid_t would wrap (2^32 + 1 would become -1), a fraction, a text.
std::optional<int> recorded_pid(std::int64_t number) noexcept;

// A descriptor of process `pid` (pidfd_open), which names that process for good; -1 (with errno) where the
// process or the kernel's call is missing.
int open_process_descriptor(int pid) noexcept;
// Sends `signal` to the process of the descriptor `pidfd`; returns 0 or the errno of the failed call.
int send_signal_through(int pidfd, int signal) noexcept;

}  // namespace platform::process
