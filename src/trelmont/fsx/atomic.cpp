#include "trelmont/fsx/atomic.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/error.hpp"
#include "platform/text/shown.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace trelmont::fsx {

using platform::OsError;

namespace {

struct Target {
  std::string path;                   // the file to replace (a link's target when the path is a link)
  std::optional<std::uint32_t> mode;  // its permission bits when it exists
};

// Where the bytes go: a symbolic link is followed so the link itself survives; a dangling link is replaced.
// With `follow` false a link raises ELOOP, as an O_NOFOLLOW open would.
Target find_target(const std::string& path, bool follow) {
  const char* p = sys::c_path(path, "lstat");
  struct stat st{};
  if (::lstat(p, &st) != 0) {
    if (errno == ENOENT) return Target{path, std::nullopt};
    throw OsError(errno, "lstat", path);
  }
  Target target{path, static_cast<std::uint32_t>(st.st_mode & 07777)};
  if (S_ISLNK(st.st_mode) && !follow) throw OsError(ELOOP, "open", path);
  if (S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, void (*)(void*)> real(::realpath(p, nullptr), &std::free);
    if (!real) {
      if (errno != ENOENT) throw OsError(errno, "realpath", path);
      target.mode.reset();
    } else {
      target.path = real.get();
      if (::stat(real.get(), &st) != 0) throw OsError(errno, "stat", target.path);
      target.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    }
  }
  return target;
}

// Creates a fresh temporary file beside `target` ("." + name + "." + pid + "." + counter + ".tmp").
int create_temporary(const std::string& target, std::uint32_t mode, std::string& temp_path) {
  static std::atomic<std::uint64_t> counter{0};
  std::string dir = pathx::dirname(target);
  std::string name(pathx::basename(target));
  for (;;) {
    temp_path = pathx::join(dir, "." + name + "." + std::to_string(::getpid()) + "." +
                                     std::to_string(counter.fetch_add(1)) + ".tmp");
    int fd =
        ::open(sys::c_path(temp_path, "open"), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // A leftover of an earlier process with the same id: take the next name.
    if (errno == EEXIST || errno == EINTR) continue;
    throw OsError(errno, "open", temp_path);
  }
}

// The writer's process id when `entry` is a temporary file of this naming ("." + name + "." + pid + "."
// + counter + ".tmp", name not empty), else 0.
long temporary_writer(std::string_view entry) {
  if (!entry.starts_with('.') || !entry.ends_with(".tmp")) return 0;
  std::string_view middle = entry.substr(1, entry.size() - 5);
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  auto counter_dot = middle.rfind('.');
  if (counter_dot == std::string_view::npos || !digits(middle.substr(counter_dot + 1))) return 0;
  middle = middle.substr(0, counter_dot);
  auto pid_dot = middle.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0) return 0;
  std::string_view pid = middle.substr(pid_dot + 1);
  if (!digits(pid) || pid.size() > 9) return 0;
  return std::strtol(std::string(pid).c_str(), nullptr, 10);
}

// Removes temporary files that writes into `dir` left behind when their process was killed before the
// rename: those of this naming whose writer no longer exists. Temporaries of this process and of any living
// process stay (a process id that was reused only keeps a leftover). Failures are ignored: this is
// housekeeping, not part of the write.
void remove_stale_temporaries(DIR* listing) {
  if (!listing) return;
  const long self = static_cast<long>(::getpid());
  while (dirent* entry = ::readdir(listing)) {
    long writer = temporary_writer(entry->d_name);
    if (writer <= 0 || writer == self) continue;
    if (::kill(static_cast<pid_t>(writer), 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
}

void remove_stale_temporaries(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  remove_stale_temporaries(listing.get());
}

// The same in the directory `dir_fd` (a duplicate is listed; `dir_fd` stays open).
void remove_stale_temporaries_at(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), &::closedir);
  if (!listing) ::close(copy);
  remove_stale_temporaries(listing.get());
}

// "<device>:<inode>" of an open file, the identity a directory reached through a descriptor is known by.
std::string identity_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A record written beneath a directory descriptor, held until the barrier flushes it: the file written and
// its directory, both open, so the flush reaches them without a path.
struct HeldRecord {
  File file;
  File dir;
  std::string shown;  // the file's path, for messages
};

// What this process remembers across writes: the directories already swept, and the record files written
// since the last barrier. Written from worker threads and the background flusher, so guarded; never
// destroyed, so a write or a barrier during the exit handlers (and the detached flusher) still finds it.
struct WriteLedger {
  std::mutex mutex;  // guards everything below but `flushing`
  std::unordered_set<std::string> swept_directories;
  std::unordered_set<std::string> unflushed_files;
  // Records written beneath a directory descriptor, by "<directory identity>/<name>": a later write of the
  // same entry replaces the file held (the one it replaced is no longer there to keep).
  std::map<std::string, HeldRecord> unflushed_held;
  std::size_t in_flight = 0;            // files a running barrier took and has not finished
  std::size_t writing = 0;              // record writes under way, not yet remembered
  std::exception_ptr deferred_failure;  // of a background barrier; the next awaited one raises it
  bool flusher_started = false;
  bool flush_requested = false;
  bool flusher_busy = false;  // the background flusher is inside a barrier
  bool exiting = false;       // the process is exiting: the flusher starts no further barrier
  std::condition_variable flush_wanted;
  std::condition_variable flusher_idle;
  std::mutex flushing;  // held for a whole barrier: one at a time, and a later one waits for a running one
};

WriteLedger& ledger() {
  static auto* state = new WriteLedger;  // NOLINT(cppcoreguidelines-owning-memory): lives to the end
  return *state;
}

// The first write into `dir` in this process sweeps it; later ones do not list it again.
void sweep_once(const std::string& dir) {
  {
    std::lock_guard<std::mutex> hold(ledger().mutex);
    if (!ledger().swept_directories.insert(dir).second) return;
  }
  remove_stale_temporaries(dir);
}

// The same for the directory `dir_fd`, known by its identity.
void sweep_once_at(int dir_fd, const std::string& identity) {
  {
    std::lock_guard<std::mutex> hold(ledger().mutex);
    if (!ledger().swept_directories.insert(identity).second) return;
  }
  remove_stale_temporaries_at(dir_fd);
}

void barrier_at_exit() {
  // The background flusher must be idle, and stay so, before the process tears down what it uses (the
  // allocator among them): a thread still inside a barrier during exit crashes the exiting process.
  {
    WriteLedger& l = ledger();
    std::unique_lock<std::mutex> hold(l.mutex);
    l.exiting = true;
    l.flusher_idle.wait(hold, [&] { return !l.flusher_busy; });
  }
  try {
    durability_barrier_blocking();
  } catch (const std::exception& e) {
    // The files themselves are whole; they may only miss a power failure's protection.
    platform::terminal::say(stderr, "flushing saved records at exit failed: " + platform::error_text(e));
  }
}

// The background flusher: runs a barrier whenever one was requested, keeping its failure for the next
// awaited barrier. Requests made while it runs are served by one more barrier.
[[noreturn]] void run_flusher() {
  WriteLedger& l = ledger();
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(l.mutex);
      l.flush_wanted.wait(hold, [&] { return l.flush_requested && !l.exiting; });
      l.flush_requested = false;
      l.flusher_busy = true;
    }
    try {  // on the flusher's thread, not a coroutine
      durability_barrier_blocking();
    } catch (...) {
      std::lock_guard<std::mutex> hold(l.mutex);
      if (!l.deferred_failure) l.deferred_failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> hold(l.mutex);
      l.flusher_busy = false;
    }
    l.flusher_idle.notify_all();
  }
}

void hook_barrier_at_exit() {
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(barrier_at_exit); });
}

void remember_unflushed(const std::string& path) {
  hook_barrier_at_exit();
  std::lock_guard<std::mutex> hold(ledger().mutex);
  ledger().unflushed_files.insert(path);
}

void remember_held(const std::string& key, HeldRecord record) {
  hook_barrier_at_exit();
  std::lock_guard<std::mutex> hold(ledger().mutex);
  ledger().unflushed_held.insert_or_assign(key, std::move(record));
}

// Whether a barrier has anything to do; under the ledger's mutex.
bool nothing_unflushed(const WriteLedger& l) { return l.unflushed_files.empty() && l.unflushed_held.empty(); }

// Flushes the directory so the rename itself survives a crash. File systems that cannot sync a directory
// answer EINVAL, which is not a failure of the write.
void sync_directory(const std::string& dir) {
  int fd = ::open(sys::c_path(dir, "open"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, "open", dir);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) throw OsError(err, "fsync", dir);
}

enum class Flush { Synced, Record };

// How replace_file writes, named at the call (`{.follow = false}`).
struct ReplaceOptions {
  bool credential = false;      // the file ends up 0600 whatever it had
  bool follow = true;           // a link at the path is written through (else ELOOP)
  Flush flush = Flush::Synced;  // Record: no flush, the caller joins the target to the barrier
};

// Writes and renames; returns the file replaced (a link's target when `path` is a link).
std::string replace_file(const std::string& path, const ContentProducer& produce, std::uint32_t mode,
                         ReplaceOptions how) {
  Target target = find_target(path, how.follow);
  std::string dir = pathx::dirname(target.path);
  sweep_once(dir);
  std::string temp_path;
  int fd = create_temporary(target.path, how.credential ? 0600 : mode, temp_path);
  try {
    produce([fd, &target](std::string_view piece) {
      sys::naming(target.path, [&] { sys::write_fully(fd, piece); });
    });
    std::optional<std::uint32_t> bits = how.credential ? std::optional<std::uint32_t>(0600) : target.mode;
    if (bits && ::fchmod(fd, static_cast<mode_t>(*bits)) != 0) throw OsError(errno, "fchmod", temp_path);
    if (how.flush == Flush::Synced && ::fsync(fd) != 0) throw OsError(errno, "fsync", temp_path);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) throw OsError(errno, "close", temp_path);
    if (::rename(temp_path.c_str(), sys::c_path(target.path, "rename")) != 0) {
      throw OsError(errno, "rename", target.path);
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp_path.c_str());
    throw;
  }
  if (how.flush == Flush::Synced) sync_directory(dir);
  return target.path;
}

// replace_file of bytes held whole.
void write_synced_blocking(const std::string& path, std::string_view bytes, std::uint32_t mode,
                           ReplaceOptions how) {
  replace_file(path, [bytes](const ContentSink& sink) { sink(bytes); }, mode, how);
}

// The file's data to the device. A file removed since its write (also with its directory, which may be a
// file by now) has nothing left to keep.
void flush_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw OsError(errno, "open", path);
  }
  int rc = ::fdatasync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) throw OsError(err, "fdatasync", path);
}

// An open file or directory to the device (`data_only`: its data, as fdatasync); `shown` names it in
// errors. File systems that cannot sync a directory answer EINVAL, which is no failure.
void flush_descriptor(int fd, bool data_only, const std::string& shown) {
  const int rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
  if (rc != 0 && errno != EINVAL) throw OsError(errno, data_only ? "fdatasync" : "fsync", shown);
}

// Makes the credential directory exist with 0700.
void prepare_credential_directory(const std::string& dir) {
  const char* p = sys::c_path(dir, "mkdir");
  if (::mkdir(p, 0700) == 0) return;
  if (errno != EEXIST) throw OsError(errno, "mkdir", dir);
  struct stat st{};
  if (::stat(p, &st) != 0) throw OsError(errno, "stat", dir);
  if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, "mkdir", dir);
  if ((st.st_mode & 07777) != 0700 && ::chmod(p, 0700) != 0) throw OsError(errno, "chmod", dir);
}

}  // namespace

platform::Task<void> write_atomic(std::string path, std::string bytes, std::uint32_t mode) {
  co_await platform::run_blocking([&] { write_synced_blocking(path, bytes, mode, {}); });
}

platform::Task<void> write_atomic_no_follow(std::string path, std::string bytes, std::uint32_t mode) {
  co_await platform::run_blocking([&] { write_synced_blocking(path, bytes, mode, {.follow = false}); });
}

platform::Task<void> write_credential_file(std::string path, std::string bytes) {
  std::string dir = pathx::dirname(path);
  std::string parent = pathx::dirname(dir);
  if (parent != dir) co_await make_directory(parent, true, true);
  co_await platform::run_blocking([&] {
    // A bare file name lives in the working directory, which is not ours to narrow.
    if (dir != "." && dir != "/") prepare_credential_directory(dir);
    write_synced_blocking(path, bytes, 0600, {.credential = true});
  });
}

void write_atomic_blocking(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  write_synced_blocking(path, bytes, mode, {});
}

namespace {

// Counts a record write as pending for as long as it lives: counted from before the rename, so a reader that
// already sees the new file also sees it pending.
struct Writing {
  Writing() {
    std::lock_guard<std::mutex> hold(ledger().mutex);
    ++ledger().writing;
  }
  ~Writing() {
    std::lock_guard<std::mutex> hold(ledger().mutex);
    --ledger().writing;
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
};

}  // namespace

void write_record_blocking(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  write_record_streamed_blocking(path, [bytes](const ContentSink& sink) { sink(bytes); }, mode);
}

void write_record_streamed_blocking(const std::string& path, const ContentProducer& produce,
                                    std::uint32_t mode) {
  const Writing writing;
  remember_unflushed(replace_file(path, produce, mode, {.flush = Flush::Record}));
}

void write_record_streamed_at(int dir_fd, const std::string& name, const ContentProducer& produce,
                              std::uint32_t mode, const std::string& shown) {
  const Writing writing;
  const std::string identity = identity_of(dir_fd);
  if (identity.empty()) throw OsError(errno, "stat", pathx::dirname(shown));
  sweep_once_at(dir_fd, identity);
  std::optional<std::uint32_t> bits;  // of the entry replaced
  struct stat st{};
  if (::fstatat(dir_fd, sys::c_path(name, "lstat"), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw OsError(ELOOP, "open", shown);
    bits = static_cast<std::uint32_t>(st.st_mode & 07777);
  } else if (errno != ENOENT) {
    throw OsError(errno, "lstat", shown);
  }
  std::string temp_name;
  File file(create_temporary_at(dir_fd, name, mode, temp_name, shown));
  try {
    produce([&](std::string_view piece) { sys::naming(shown, [&] { sys::write_fully(file.fd(), piece); }); });
    if (bits && ::fchmod(file.fd(), static_cast<mode_t>(*bits)) != 0) throw OsError(errno, "fchmod", shown);
    if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0)
      throw OsError(errno, "rename", shown);
  } catch (...) {
    ::unlinkat(dir_fd, temp_name.c_str(), 0);
    throw;
  }
  // The file stays open for the barrier's flush, and so does a copy of its directory's descriptor.
  File dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.is_open()) throw OsError(errno, "open", pathx::dirname(shown));
  remember_held(identity + "/" + name, HeldRecord{std::move(file), std::move(dir), shown});
}

void join_durability_barrier(const std::string& path) { remember_unflushed(path); }

platform::Task<void> write_record(std::string path, std::string bytes, std::uint32_t mode) {
  co_await platform::run_blocking([&] { write_record_blocking(path, bytes, mode); });
}

// Helper threads that flush a barrier's files together. They are started on first use, as many as a barrier
// has asked for (up to seven), and then wait for the next barrier: starting and ending threads at every
// barrier cost more than the flushes themselves on a fast disk. The crew is never destroyed, so a barrier run
// from an exit handler still finds it.
class FlushCrew {
 public:
  static constexpr std::size_t kMostHelpers = 7;

  static FlushCrew& get() {
    static auto* crew =
        new FlushCrew();  // NOLINT(cppcoreguidelines-owning-memory): lives as long as the process
    return *crew;
  }

  // Calls `fn` on every index below `count`, on this thread and up to seven helpers at once, and returns
  // when all are done. `fn` must not throw. A helper that cannot be started leaves its share to the threads
  // that run.
  void each(std::size_t count, const std::function<void(std::size_t)>& fn) {
    if (count <= 1) {
      for (std::size_t i = 0; i < count; ++i) fn(i);
      return;
    }
    std::lock_guard<std::mutex> one_batch_at_a_time(batches_);
    Batch batch{count, &fn};
    std::size_t wanted = std::min(count - 1, kMostHelpers);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      while (helpers_ < wanted) {
        try {
          // A helper starts from the generation before this batch's, so it joins this batch too.
          std::thread([this, seen = generation_] { help(seen); }).detach();
        } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): no thread to spare
          break;
        }
        ++helpers_;
      }
      current_ = &batch;
      ++generation_;
    }
    for (std::size_t i = 0; i < std::min(wanted, helpers_); ++i) wake_.notify_one();
    batch.work();
    std::unique_lock<std::mutex> hold(mutex_);
    finished_.wait(hold, [&] { return batch.joined == 0; });
    current_ = nullptr;
  }

 private:
  struct Batch {
    std::size_t count;
    const std::function<void(std::size_t)>* fn;
    std::atomic<std::size_t> next{0};
    std::size_t joined = 0;  // helpers working on it, under the crew's mutex

    void work() {
      for (std::size_t i = next++; i < count; i = next++) (*fn)(i);
    }
  };

  [[noreturn]] void help(std::uint64_t seen) {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [&] { return current_ != nullptr && generation_ != seen; });
      seen = generation_;
      Batch* batch = current_;
      ++batch->joined;
      hold.unlock();
      batch->work();
      hold.lock();
      if (--batch->joined == 0) finished_.notify_all();
    }
  }

  std::mutex batches_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  Batch* current_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t helpers_ = 0;
};

static void each_at_once(std::size_t count, const std::function<void(std::size_t)>& fn) {
  FlushCrew::get().each(count, fn);
}

void durability_barrier_blocking() {
  WriteLedger& l = ledger();
  std::lock_guard<std::mutex> one_at_a_time(l.flushing);
  std::unordered_set<std::string> files;
  std::map<std::string, HeldRecord> held;
  std::exception_ptr first_failure;
  {
    std::lock_guard<std::mutex> hold(l.mutex);
    files.swap(l.unflushed_files);
    held.swap(l.unflushed_held);
    l.in_flight = files.size() + held.size();
    std::swap(first_failure, l.deferred_failure);
  }
  // The files' flushes are issued together, then the directories' (each rename is kept only once its file's
  // bytes are): the file system commits syncs that wait at the same time in one journal transaction, where
  // one after another each waits for a commit of its own.
  // Those written by path are reached by it again; those written beneath a directory descriptor through
  // the descriptors held (each directory once).
  std::vector<std::string> file_list(files.begin(), files.end());
  std::unordered_set<std::string> directory_set;
  for (const std::string& file : file_list) directory_set.insert(pathx::dirname(file));
  std::vector<std::string> directories(directory_set.begin(), directory_set.end());
  std::vector<const HeldRecord*> held_files;
  std::map<std::string, const HeldRecord*> held_directories;
  for (const auto& [key, record] : held) {
    held_files.push_back(&record);
    held_directories.try_emplace(key.substr(0, key.find('/')), &record);
  }
  std::mutex failure_mutex;
  auto keep_failure = [&](std::exception_ptr e) {
    std::lock_guard<std::mutex> hold(failure_mutex);
    if (!first_failure) first_failure = std::move(e);
  };
  // On the worker threads, not a coroutine.
  each_at_once(file_list.size() + held_files.size(), [&](std::size_t i) {
    try {
      if (i < file_list.size())
        flush_file(file_list[i]);
      else
        flush_descriptor(held_files[i - file_list.size()]->file.fd(), true,
                         held_files[i - file_list.size()]->shown);
    } catch (...) {
      // On a worker thread, not a coroutine.
      keep_failure(std::current_exception());
    }
  });
  std::vector<const HeldRecord*> held_directory_list;
  for (const auto& [identity, record] : held_directories) held_directory_list.push_back(record);
  each_at_once(directories.size() + held_directory_list.size(), [&](std::size_t i) {
    try {
      if (i < directories.size())
        sync_directory(directories[i]);
      else
        flush_descriptor(held_directory_list[i - directories.size()]->dir.fd(), false,
                         pathx::dirname(held_directory_list[i - directories.size()]->shown));
    } catch (const OsError& e) {
      // A directory removed since (a deleted run; a file may stand in its place now) has nothing left to
      // keep.
      if (e.code() != ENOENT && e.code() != ENOTDIR) keep_failure(std::current_exception());
    }
  });
  {
    std::lock_guard<std::mutex> hold(l.mutex);
    l.in_flight = 0;
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

platform::Task<void> durability_barrier() {
  {
    std::lock_guard<std::mutex> hold(ledger().mutex);
    const WriteLedger& l = ledger();
    if (nothing_unflushed(l) && l.in_flight == 0 && !l.deferred_failure) co_return;
  }
  co_await platform::run_blocking([] { durability_barrier_blocking(); });
}

void request_durability_barrier() {
  WriteLedger& l = ledger();
  std::lock_guard<std::mutex> hold(l.mutex);
  if (nothing_unflushed(l)) return;
  if (!l.flusher_started) {
    std::thread(run_flusher).detach();
    l.flusher_started = true;
  }
  l.flush_requested = true;
  l.flush_wanted.notify_one();
}

std::size_t pending_record_files() {
  std::lock_guard<std::mutex> hold(ledger().mutex);
  return ledger().unflushed_files.size() + ledger().unflushed_held.size() + ledger().in_flight +
         ledger().writing;
}

}  // namespace trelmont::fsx
