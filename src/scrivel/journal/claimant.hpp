#pragma once
// Who holds a runtime claim. A claim receipt names the process that wrote it: {"pid", "start_time",
// "lock"}. The lock is a file in the suite's claimant directory (beside the session store) on which the
// claimant holds an advisory fcntl write lock for its whole life: any process on the book sees whether it is
// held, across pid namespaces too (two containers sharing the volume), and the kernel lets go of it however
// the claimant ends. The pid and the start time (field 22 of /proc/<pid>/stat, clock ticks since boot) are
// kept for the reader, and decide for receipts written before the lock was named: a pid the kernel handed
// to a later process does not count as the claimant. A claim whose claimant is gone (a daemon killed with
// -9) no longer holds its command, which another runtime may then claim again.
//
// The lock file also records, as one JSON line, the process groups of the claimant's tool calls (each call's
// child leads a group of its own) and the claimant's pid namespace. Whoever takes a dead claimant's command
// over ends those groups first, so a call the dead claimant started cannot finish beside the new run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace scrivel {

// The start time of process `pid`; none when it does not run (or /proc cannot tell).
std::optional<std::int64_t> process_start_time(std::int32_t pid);
// {"pid", "start_time"} of this process.
platform::json::object this_process_claimant();
// The claimant directory of the suite whose session journal is at `journal_path`
// (<product>/scrivel/sessions/<id>/journal.jsonl gives <product>/scrivel/claimants), and of a book.
std::string claimants_dir_of_journal(std::string_view journal_path);
std::string claimants_dir_of_book(std::string_view book_root);
// {"pid", "start_time", "lock"} of this process for claims on `book_root`: the first call for a suite
// creates this process's lock file there (the directory beside an existing session store) and holds its
// lock until the process ends. Blocking. When the file cannot be made the claimant carries no lock and is
// known by pid and start time alone.
platform::json::object book_claimant(std::string_view book_root);
// Whether the claim receipt's claimant still runs: its lock (in `claimants_dir`) is held, or for a receipt
// without a lock name, its pid runs with its start time. A receipt that names no claimant holds nothing.
bool claimant_alive(const platform::json::object& receipt, std::string_view claimants_dir);
// The same for receipts known by pid and start time alone.
bool claimant_alive(const platform::json::object& receipt);
// Whether the claim receipt names this very process.
bool claimed_by_this_process(const platform::json::value& receipt);

// Records that a tool call's child started as the leader of process group `pgid`: every lock file of this
// process lists it from now on, until the group has no process left.
void note_tool_process_group(std::int32_t pgid);
// The groups of this process's tool calls that still have a process.
std::size_t live_tool_process_groups();
// Ends the process groups the dead claimant of `receipt` recorded in its lock file (when it ran in this
// pid namespace): SIGKILL to each group, then a wait (up to `wait_ms`) until no process of it runs; then
// removes the lock file. Does nothing while the lock is still held. Blocking.
void end_dead_claimant_groups(const platform::json::object& receipt, std::string_view claimants_dir,
                              std::int64_t wait_ms = 5000);
// Ends the process groups of this process's tool calls: SIGTERM to each, SIGKILL after `grace_ms` to those
// that still have a process. Blocking; for a daemon that stops.
void end_own_tool_process_groups(std::int64_t grace_ms);

}  // namespace scrivel
