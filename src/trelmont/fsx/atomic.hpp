#pragma once
// Atomic whole-file replacement, for records, configuration and credentials: the bytes go to a new temporary
// file in the target's directory, which is renamed over the target, so a reader (or a crash of the process)
// sees either the old content or the new one, never a part. Not for files that carry a lock or for
// append-only logs: renaming replaces the file that a lock or an appender holds open.
//
// Two durability classes (docs/conventions.md, "Durability"):
// - synced (write_atomic, write_atomic_no_follow, write_credential_file): the temporary is flushed to the
//   device before the rename and the directory after it, so the new content survives a power failure once
//   the call returns. For files whose loss would lose a user's intent or a secret.
// - record (write_record): the same replace without any flush; the target is remembered, and the next
//   durability_barrier() flushes it and its directory. A killed process loses nothing written; a power
//   failure may lose the writes since the last barrier, never tears a file. For records that are saved again
//   moments later. The barrier also runs when the process exits through exit() (or returns from main),
//   after waiting for one that runs in the background.
//
// Failures raise platform::OsError naming the failed call; the temporary file is removed and the target is
// left as it was. A writer killed before its rename cannot remove its temporary file: the first write into a
// directory in each process removes the temporaries of this naming there whose process is gone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/loop/async.hpp"

namespace trelmont::fsx {

// Replaces `path` with `bytes` (text is written as its UTF-8 bytes). An existing target keeps its permission
// bits; a new one is created with `mode` (the file-creation mask applies). A target that is a symbolic link
// is written through: the link stays and the file it points to is replaced. The directory must exist (ENOENT
// otherwise).
platform::Task<void> write_atomic(std::string path, std::string bytes, std::uint32_t mode = 0644);

// write_atomic that does not follow a symbolic link at `path`: a link there (dangling or not) raises
// OsError(ELOOP, "open", path) and nothing is written. For paths that come from outside and were confined to
// a root.
platform::Task<void> write_atomic_no_follow(std::string path, std::string bytes, std::uint32_t mode = 0644);

// write_atomic for credentials: the file always ends up 0600 (also an existing one with wider bits), and its
// directory 0700: a missing directory is created (its missing parents 0755), an existing one is narrowed.
platform::Task<void> write_credential_file(std::string path, std::string bytes);

// The record class: write_atomic's replace (same modes, links and errors) without flushing; the target
// joins the files the next durability barrier flushes. One call on the worker pool.
platform::Task<void> write_record(std::string path, std::string bytes, std::uint32_t mode = 0644);

// Joins a file this process changed in place (a line appended to a log) to the files the next durability
// barrier flushes, as write_record does for the files it replaces. Blocking-safe: no system call.
void join_durability_barrier(const std::string& path);

// Blocking forms, for work already on a worker thread (a save that also makes its directories stays one
// call on the pool).
void write_atomic_blocking(const std::string& path, std::string_view bytes, std::uint32_t mode = 0644);
void write_record_blocking(const std::string& path, std::string_view bytes, std::uint32_t mode = 0644);

// write_record_blocking of content that is not held whole: `produce` hands it to the sink in pieces, in
// order, each written to the temporary file at once. An error `produce` raises fails the write like a
// file-system error (the temporary is removed, the target left as it was).
using ContentSink = std::function<void(std::string_view)>;
using ContentProducer = std::function<void(const ContentSink&)>;
void write_record_streamed_blocking(const std::string& path, const ContentProducer& produce,
                                    std::uint32_t mode = 0644);

// write_record_streamed_blocking of the entry `name` of the open directory `dir_fd`, reaching nothing by a
// path: the temporary is made in that directory (create_temporary_at) and renamed over the entry there
// (renameat), an entry that is a link is never followed (ELOOP "open"), and the barrier flushes the file
// and the directory through descriptors it holds until then. So it works where no path leads to the
// directory any more (and without /proc). `shown` names the entry in errors.
void write_record_streamed_at(int dir_fd, const std::string& name, const ContentProducer& produce,
                              std::uint32_t mode, const std::string& shown);

// Flushes (fdatasync) every file written by write_record since the last barrier and then their directories,
// so those writes survive a power failure; waits for a barrier already running first. Files removed since
// are skipped. Every file is tried; the first failure is raised afterwards (the failed files are not tried
// again), or else the failure of a background barrier since the last awaited one. Cheap when nothing is
// pending.
platform::Task<void> durability_barrier();
void durability_barrier_blocking();

// Starts a barrier in the background (one thread of this module's own, so that the caller never waits for
// the device) and returns at once. Requests made while one runs are served together by the next. This is
// the barrier at the end of a unit of work (a finished run, a finished turn): like SQLite's
// synchronous=NORMAL, a power failure may lose the last moments, never tear a file.
void request_durability_barrier();

// How many record writes are under way, wait for a barrier or are being flushed by one (distinct files).
std::size_t pending_record_files();

}  // namespace trelmont::fsx
