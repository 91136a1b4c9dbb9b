#pragma once
// The event loop's stall detector: an instrument of the test suite, linked only into the test binaries and
// into tarnwick-watched, the same program built for the suite's tests of a loop held by large work; the
// tarnwick executable holds none of it (empty in the thread sanitizer's build: detector_built() is false).
// It watches the loop through platform::LoopWatch, set as the program starts, and does nothing at all (no
// thread, no wake, no signal handler, no write) until a report folder is named: by the environment
// (kReportFolderVariable), which only the suite sets, or by a test process for itself (report_to). Once
// asked, a watchdog thread looks at the loop every 50 ms and reports a loop whose thread has spent kStallMs
// of its own CPU time in one turn: it signals the loop's thread, whose handler writes "event loop stalled for
// N ms" and the thread's stack into a file of its own in the folder. A turn is the run of one handler of the
// loop. Time counted is the loop thread's CPU time, not the clock's: a loop that waits (for work, in poll or
// read, or in a blocking call of a handler) or that is runnable but waits for a core on a busy machine spends
// none and is never reported; a handler that computes 500 ms is, on a quiet machine or a busy one. The signal
// restarts what it interrupts where the system allows (SA_RESTART) and its handler is async-signal-safe. The
// first turn of the process is not watched: a command's start may do more before its first wait than a turn
// should.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::stall {

// How much CPU time the loop's thread may spend in one turn before it is reported.
inline constexpr std::int64_t kStallMs = 500;

// The environment value that names the report folder of a process: each report is written there, as
// stall-<pid>-<n>.txt. Without it (and without report_to) the detector stays dormant.
inline constexpr const char* kReportFolderVariable = "TARNWICK_STALL_REPORTS";

// The name of the watchdog's thread (/proc/<pid>/task/<tid>/comm), which runs only once a folder is named.
inline constexpr const char* kWatchdogThreadName = "tw-stall-watch";

// The signal the watchdog sends the loop's thread for a report; its handler is installed only once a folder
// is named.
int stall_signal() noexcept;

// Whether this build holds the detector.
bool detector_built() noexcept;

// The folder the reports are written into ("" for none: dormant): at first the one the environment names.
// A test process may name one for its own loop (the detector then starts, in a build that holds it), or
// set "" again, which leaves the watchdog asleep until a folder is named again.
std::string report_folder();
void report_to(std::string folder);

// How many stalls this process has reported.
std::size_t reports() noexcept;

}  // namespace platform::stall
