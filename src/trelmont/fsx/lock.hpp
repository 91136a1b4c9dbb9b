#pragma once
// Advisory whole-file write locks between processes (POSIX record locks through fcntl), and the lock object
// the rest of the system holds them with.
//
// The operating system's lock belongs to the process, not to a task, and ends when the process closes ANY
// descriptor of the file. So:
// - `LockedFile` also excludes the tasks of this process from each other (one asynchronous mutex per lock
//   file, keyed by its device and inode, so a second name of the file meets the same mutex), and never
//   closes a descriptor of a file while another task of the process holds it locked: a descriptor opened
//   before the mutex was free is closed by the holder when it lets go;
// - the holder reads and writes the locked file only through the LockedFile's own descriptor.
//
//   auto lock = co_await trelmont::fsx::LockedFile::acquire(store_dir + "/.store.lock");
//   ... mutate the store ...
//   lock.release();  // or let it go out of scope
//
//   try { daemon_lock = co_await LockedFile::acquire(info_path); }
//   catch (const trelmont::fsx::LockBusy& busy) { report(busy.owner()); }

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace trelmont::fsx {

// ---- the system calls themselves (synchronous, raise trelmont::errno_::Errno) ----

// Sets a write lock on the whole file (start 0, length 0: to the end, with any later growth) without waiting
// (F_SETLK). EAGAIN or EACCES: another process holds a conflicting lock; EBADF: the file is not open for
// writing. Taking a lock the process already holds succeeds.
void lock_file(const File& file);
// The id of a process that holds a lock conflicting with a whole-file write lock (F_GETLK), or none. The
// process's own locks never conflict, so the holder itself gets none.
std::optional<std::int32_t> get_lock_owner(const File& file);

// Which lock a descriptor-level helper takes or looks for: the classic record lock, which belongs to the
// process (F_GETLK reports its pid; any close of the file by the process ends it), or the open file
// description's lock (OFD), which belongs to the open file, conflicts even with another open of the same
// file in this process, reads the same from every pid namespace, and ends when the open's last descriptor
// closes.
enum class LockKind { Process, OpenFile };

// Takes a whole-file write lock of the open file `fd` without waiting: false when another holder has one
// or the call fails otherwise.
bool try_lock_descriptor(int fd, LockKind kind) noexcept;
// Whether a holder other than this one holds a lock conflicting with a whole-file write lock (for
// Process: another process; for OpenFile: any other open, or a process's classic lock). False when the
// question cannot be asked.
bool descriptor_lock_held(int fd, LockKind kind) noexcept;
// Whether a holder other than this one holds a whole-file write lock: asked with a read lock's type, which
// only a write lock conflicts with, so a read lock that anyone who may read the file takes is no answer.
bool descriptor_write_lock_held(int fd, LockKind kind) noexcept;

// ---- the lock object ----

// Raised by LockedFile::acquire when another process holds the lock: the errno of the refused attempt (EAGAIN
// or EACCES), when the system could name it, the holder's process id, and how many attempts were refused
// (1 where no wait was asked for, more where a wait ran out).
class LockBusy : public platform::OsError {
 public:
  LockBusy(int code, std::string path, std::optional<std::int32_t> owner, int attempts = 1);
  std::string text() const override;
  std::optional<std::int32_t> owner() const { return owner_; }
  int attempts() const { return attempts_; }

 private:
  std::optional<std::int32_t> owner_;
  int attempts_;
};

struct LockOptions {
  // How long to wait, in milliseconds, for a lock that another process holds: 0 fails at once with LockBusy;
  // a negative value waits without limit. Waiting retries a non-blocking attempt with a short back-off on the
  // event loop, so no worker thread is held. Tasks of this process always queue for the path (a cancel ends
  // the wait).
  std::int64_t wait_ms = 0;
  // Permission bits of a lock file that acquiring creates.
  std::uint32_t mode = 0644;
};

// A held lock on one file, opened read-write (created when missing). Destroying or releasing it closes the
// descriptor, which ends the process's lock, and lets the next task of the process in. Lives on the event
// loop. The operations run on worker threads and raise platform::OsError.
class LockedFile {
 public:
  // Opens `path` and locks it. Not re-entrant: a task that acquires a path it already holds waits for itself.
  // Raises LockBusy (another process holds it), platform::OsError (the file cannot
  // be opened, or the lock call fails otherwise).
  static platform::Task<LockedFile> acquire(std::string path, LockOptions options = {});
  // The same for the file `name` of a checked folder, opened (made with options.mode) relative to the
  // folder's descriptor as PrivateFolder::open_record opens a record, so a folder swapped for a link after
  // its check cannot lead the lock file elsewhere. Raises what acquire raises, and RefusedEntry for a file
  // there that is not a record of this user.
  static platform::Task<LockedFile> acquire_beneath(PrivateFolder folder, std::string name,
                                                    LockOptions options = {});

  LockedFile(LockedFile&&) noexcept;
  LockedFile& operator=(LockedFile&&) noexcept;
  ~LockedFile();

  const std::string& path() const;
  // The locked descriptor (for trelmont::fsx::truncate, get_lock_owner, ...). Never close it.
  const File& file() const;
  bool held() const { return state_ != nullptr; }

  // The whole content as bytes / as text as text allows (trelmont::fsx::as_text), refused with
  // EFBIG "read" (bounds::larger_than) when the file holds more than `max_bytes`; never more than that is
  // taken in.
  platform::Task<std::string> read_all(std::uint64_t max_bytes);
  platform::Task<std::string> read_text(std::uint64_t max_bytes);
  // Replaces the content in place (truncate, write from the start) and waits for the data to reach the
  // device.
  platform::Task<void> replace(std::string bytes);
  // Writes at the end of the file and waits for the data to reach the device.
  platform::Task<void> append(std::string bytes);
  platform::Task<void> truncate(std::int64_t length);
  platform::Task<std::int64_t> size();

  // Closes the descriptor (ending the lock) and lets the next task of this process in. Idempotent.
  void release();

 private:
  struct State;
  explicit LockedFile(std::unique_ptr<State> state);
  static platform::Task<LockedFile> acquire_with(std::string path, LockOptions options,
                                                 std::function<File(struct stat&)> open);
  State& state() const;
  std::unique_ptr<State> state_;
};

// Runs `work` on a worker thread while this process holds the lock of `path`, in one call on the worker pool
// (the open, the lock, the work, the release), and gives true. Does nothing and gives false when that is not
// possible: another task of this process holds or waits for the lock, this process never acquired it, or
// the name gives another file than at its last acquisition (the caller then acquires in the usual way);
// all but the last are decided before the first suspension. Raises LockBusy when another process holds the
// lock and options.wait_ms is 0 (any other wait gives false), platform::OsError as acquire does, and what
// `work` raises (the lock is let go either way).
platform::Task<bool> try_with_lock_held(std::string path, LockOptions options, std::function<void()> work);

// Which other process holds the lock of `path`: none when no process holds it, when this process holds it
// itself, or when the file does not exist. Opens its own descriptor only while no task of this process holds
// the path, so it never drops this process's own lock. Raises platform::OsError.
platform::Task<std::optional<std::int32_t>> query_lock_owner(std::string path);

}  // namespace trelmont::fsx
