#pragma once
// The event loop's stall detector, built into the test and sanitizer builds (TARNWICK_STALL_DETECTOR, off in
// release builds). A watchdog thread sees the loop not turn for kStallMs and reports it once per stall: it
// signals the loop's thread, whose handler writes "event loop stalled for N ms" and the thread's stack to
// standard error, and to a file of its own in the report folder when one is set. A turn is the run of one
// handler of the loop; waiting for work is no stall. The first turn of the process is not watched: what a
// command does before its first wait (its start) may take long on a loaded machine.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::stall {

// How long the loop may go without a turn before it is reported.
inline constexpr std::int64_t kStallMs = 500;

// The environment value that names the report folder of a process: each report is also written there, as
// stall-<pid>-<n>.txt. A suite that fails on reports sets it for the processes it holds to that.
inline constexpr const char* kReportFolderVariable = "TARNWICK_STALL_REPORTS";

// Whether this build watches the loop.
bool detector_built() noexcept;

// The folder the reports are written into besides standard error ("" for none): at first the one the
// environment names. For a test that blocks the loop on purpose and keeps its report out of the suite's.
std::string report_folder();
void report_to(std::string folder);

// How many stalls this process has reported.
std::size_t reports() noexcept;

// The loop's own calls: around a run of the loop on this thread, and after each of its turns.
void loop_entered() noexcept;
void loop_turned() noexcept;
void loop_left() noexcept;

}  // namespace platform::stall
