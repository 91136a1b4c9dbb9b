#pragma once
// Who holds a runtime claim. A claim receipt names the process that wrote it: {"pid", "start_time",
// "lock", "liveness"}.
//
// "liveness" is the name of the claimant's liveness file in the book (scrivel/journal/liveness.hpp): the
// claim lives while some open of that file holds a write lock on it, whatever the reader's home or pid
// namespace. A file nobody write-locks, or one that is missing, a link or not a regular file, is a dead
// claimant; a read lock anyone takes keeps nothing alive.
//
// "lock" is the name of a file in this user's claimant folder under the home
// (<home>/.ostrane/products/tarnwick/scrivel/claimants, mode 0700), on which the claimant holds a classic
// fcntl write lock for its whole life. A receipt names the file by name only; it is looked up in the
// reader's own folder, never in the book. A receipt with a liveness member is alive while its liveness file
// or, for a reader of the same home, its home lock file is held. A receipt without one (written before the
// liveness file was there) is judged as then: by the home lock file when it is in the reader's folder, else
// by the pid and the start time (field 22 of /proc/<pid>/stat, clock ticks since boot): a pid the kernel
// handed to a later process does not count as the claimant. A claim whose claimant is gone (a daemon killed
// with -9) no longer holds its command, which another runtime may then claim again.
//
// The home lock file also records, as one JSON line, the tool calls of the claimant: each call's process
// group and the marker every process of the call carries in its environment
// (platform::process::kWorkMarkerVariable). Whoever takes a dead claimant's command over ends the processes
// that carry those markers first, so a call the dead claimant started cannot finish beside the new run. Only
// a file this user owns and alone may write is believed, and a signal goes only to a process of this user
// that shows one of the markers. Nothing in the book is ever read for what to signal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "scrivel/journal/liveness.hpp"

namespace scrivel {

// The start time of process `pid`; none when it does not run (or /proc cannot tell).
std::optional<std::int64_t> process_start_time(std::int32_t pid);
// {"pid", "start_time"} of this process.
platform::json::object this_process_claimant();
// This user's claimant folder: <home>/.ostrane/products/tarnwick/scrivel/claimants, for the home this
// process made its lock file in once it has one.
std::string claimants_dir();
// {"pid", "start_time", "lock", "liveness"} of this process for a claim in the journal at `journal_path`:
// the first call creates this process's lock file in the claimant folder, and the first call for a store
// its liveness file there, and each is held until the process ends. Blocking. When the home's folder cannot
// be opened safely (a link on the way, another owner) the claimant carries no lock; when the liveness
// folder cannot be made, no liveness, and it is judged as a receipt without one.
platform::json::object runtime_claimant(std::string_view journal_path);
// Why this user's claimant folder of the current home is not used (a link, another owner, writable by
// others, not a folder), once: the next call gives none until the home changes. Blocking.
std::optional<std::string> claimant_folder_refusal();
// Whether the claim receipt's claimant, as read for the journal at `journal_path`, still runs (see above).
// A receipt that names no claimant holds nothing.
bool claimant_alive(const platform::json::object& receipt, std::string_view journal_path);
// Judges the claim receipts of the journal at `journal_path` as claimant_alive does, with the book's
// liveness folder walked once, at the first receipt that needs it, for all of them (a claim looks at every
// claim of its journal). Safe to use from several threads.
class ClaimantJudge {
 public:
  explicit ClaimantJudge(std::string_view journal_path);
  bool alive(const platform::json::object& receipt);

 private:
  LivenessFolder live_;
};
// Whether the claim receipt names this very process.
bool claimed_by_this_process(const platform::json::value& receipt);

// One tool call as a lock file records it: the process group its first process leads, and its marker.
struct RecordedCall {
  std::int32_t pgid = 0;
  std::string marker;
  bool operator==(const RecordedCall&) const = default;
};
// The line a lock file holds: {"pid", "start_time", "process_groups": [{"pgid", "marker"}, ...]}.
std::string claimant_record_text(std::int64_t pid, std::int64_t start_time,
                                 const std::vector<RecordedCall>& calls);
// The calls of a lock file's first line, read strictly: an entry whose group is not an id in (1, 2^22], or
// whose marker is not 32 lowercase hexadecimal digits, is left out; a text that is not such a line gives
// none.
std::vector<RecordedCall> parse_claimant_record(std::string_view text);

// Records that a tool call's first process started as the leader of process group `pgid` and carries
// `marker`: this process's lock file lists it from now on, until none of the call's processes runs (told by
// a descriptor of the call's first process, whose zombie the call's supervisor holds while the call runs;
// the host's other processes are never looked at).
void note_tool_process(std::int32_t pgid, const std::string& marker);
// Ends the processes of the tool calls the dead claimant of `receipt` recorded in its lock file (SIGKILL,
// then a wait of up to `wait_ms` until none runs), then removes the file. Does nothing while the lock is
// held, for this process's own lock, or for a file another user owns or may write. Blocking.
void end_dead_claimant_processes(const platform::json::object& receipt, std::int64_t wait_ms = 5000);
// The same for every lock file in the claimant folder no process holds: a daemon at its start ends what the
// dead ones left running and removes their files. Blocking.
void end_dead_claimants(std::int64_t wait_ms = 5000);
// Ends the processes of this process's tool calls: SIGTERM to each, SIGKILL after `grace_ms` to those that
// still run. Blocking; for a daemon that stops.
void end_own_tool_processes(std::int64_t grace_ms);
// Removes this process's lock file and liveness files and lets go of their locks; for a daemon that stops
// cleanly. Its claims that name a liveness file are dead from then on. Blocking.
void drop_own_claimant_lock();

}  // namespace scrivel
