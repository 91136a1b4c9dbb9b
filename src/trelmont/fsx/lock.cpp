#include "trelmont/fsx/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "platform/text/utf.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/sys.hpp"

namespace trelmont::fsx {

using platform::OsError;
using platform::Task;

namespace {

// 0 when the lock was set, else the errno of the attempt. `command` is F_SETLK (a process's lock) or
// F_OFD_SETLK (the open file's).
int try_lock(int fd, int command = F_SETLK) {
  struct flock region = sys::whole_file_write_lock();
  for (;;) {
    if (::fcntl(fd, command, &region) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::optional<std::int32_t> query_owner(int fd, int& error) {
  struct flock region = sys::whole_file_write_lock();
  error = 0;
  if (::fcntl(fd, F_GETLK, &region) != 0) {
    error = errno;
    return std::nullopt;
  }
  if (region.l_type == F_UNLCK) return std::nullopt;
  return static_cast<std::int32_t>(region.l_pid);
}

bool is_busy(int err) { return err == EAGAIN || err == EACCES; }

// ---- in-process exclusion ----

// One asynchronous mutex per lock path, alive while some task holds or waits for it. Touched only on the
// event loop.
struct Slot {
  platform::Semaphore mutex{1};
  std::size_t users = 0;
  // Descriptors of the file that tasks opened without holding the mutex and gave up: closing one would end
  // the lock the holder has, so the holder closes them when it lets go, after its own.
  std::vector<int> deferred_close;
};

std::unordered_map<std::string, std::unique_ptr<Slot>>& slots() {
  static std::unordered_map<std::string, std::unique_ptr<Slot>> map;
  return map;
}

// The registry key of a file: its device and inode, so every name of one file (a symbolic link, a hard link,
// another spelling of the path) meets in one mutex.
std::string identity_key(const struct stat& st) {
  return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

// The key of an open descriptor's file.
std::string key_of_open(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw OsError(errno, "stat", path);
  return identity_key(st);
}

// The key of an existing file, or none when the path names nothing (ENOENT); other failures raise.
std::optional<std::string> existing_key(const std::string& path) {
  struct stat st{};
  if (::stat(sys::c_path(path, "stat"), &st) == 0) return identity_key(st);
  if (errno == ENOENT) return std::nullopt;
  throw OsError(errno, "stat", path);
}

// A task's use of one slot: registered on construction, holding the mutex after `lock`, and giving both up on
// destruction (also when a cancel or a failure ends the acquisition).
class SlotUse {
 public:
  explicit SlotUse(const std::string& key) : key_(key) {
    auto& entry = slots()[key];
    if (!entry) entry = std::make_unique<Slot>();
    slot_ = entry.get();
    ++slot_->users;
  }
  SlotUse(const SlotUse&) = delete;
  SlotUse& operator=(const SlotUse&) = delete;
  ~SlotUse() {
    if (platform::loop_closing()) return;  // the slot table may already be destroyed at exit
    if (holding_) {
      for (int fd : slot_->deferred_close) ::close(fd);
      slot_->deferred_close.clear();
      slot_->mutex.release();
    }
    if (--slot_->users == 0) slots().erase(key_);
  }
  Task<void> lock() {
    co_await slot_->mutex.acquire();
    holding_ = true;
  }
  bool try_lock() { return holding_ = slot_->mutex.try_acquire(); }
  // Gives up a descriptor of the file opened without the mutex: closed now when that ends no lock of this
  // process, else by the holder when it lets go.
  void close_when_safe(int fd) {
    if (holding_ || slot_->mutex.available() > 0) {
      ::close(fd);
      return;
    }
    slot_->deferred_close.push_back(fd);
  }

 private:
  std::string key_;
  Slot* slot_;
  bool holding_ = false;
};

using Clock = std::chrono::steady_clock;

// The identity of the file each lock path gave at its last acquisition in this process (a hint: the file is
// checked again at every use). Touched only on the event loop.
std::unordered_map<std::string, std::string>& remembered_keys() {
  static std::unordered_map<std::string, std::string> map;
  return map;
}

}  // namespace

void lock_file(const File& file) {
  if (int err = try_lock(file.fd()); err != 0) throw errno_::Errno(err);
}

std::optional<std::int32_t> get_lock_owner(const File& file) {
  int err = 0;
  auto owner = query_owner(file.fd(), err);
  if (err != 0) throw errno_::Errno(err);
  return owner;
}

bool try_lock_descriptor(int fd, LockKind kind) noexcept {
  return try_lock(fd, kind == LockKind::Process ? F_SETLK : F_OFD_SETLK) == 0;
}

bool descriptor_lock_held(int fd, LockKind kind) noexcept {
  struct flock region = sys::whole_file_write_lock();
  const int command = kind == LockKind::Process ? F_GETLK : F_OFD_GETLK;
  return ::fcntl(fd, command, &region) == 0 && region.l_type != F_UNLCK;
}

bool descriptor_write_lock_held(int fd, LockKind kind) noexcept {
  struct flock region = sys::whole_file_write_lock();
  region.l_type = F_RDLCK;
  const int command = kind == LockKind::Process ? F_GETLK : F_OFD_GETLK;
  return ::fcntl(fd, command, &region) == 0 && region.l_type == F_WRLCK;
}

LockBusy::LockBusy(int code, std::string path, std::optional<std::int32_t> owner, int attempts)
    : OsError(code, "lock", std::move(path)), owner_(owner), attempts_(attempts) {}

std::string LockBusy::text() const {
  std::string out = OsError::text();
  if (owner_) out += " (held by process " + std::to_string(*owner_) + ")";
  return out;
}

struct LockedFile::State {
  std::string path;
  File file;
  std::unique_ptr<SlotUse> use;
  ~State() {
    // The descriptor goes first: closing it ends the process's lock before the next task may take it.
    file = File();
    use.reset();
  }
};

LockedFile::LockedFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
LockedFile::LockedFile(LockedFile&&) noexcept = default;
LockedFile& LockedFile::operator=(LockedFile&&) noexcept = default;
LockedFile::~LockedFile() = default;

void LockedFile::release() { state_.reset(); }

LockedFile::State& LockedFile::state() const {
  if (!state_) throw OsError(EBADF, "lock", "");
  return *state_;
}

const std::string& LockedFile::path() const { return state().path; }
const File& LockedFile::file() const { return state().file; }

Task<LockedFile> LockedFile::acquire(std::string path, LockOptions options) {
  auto open = [path, mode = options.mode](struct stat& st) {
    File opened(sys::open_or_throw(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (::fstat(opened.fd(), &st) != 0) throw OsError(errno, "stat", path);
    return opened;
  };
  co_return co_await acquire_with(std::move(path), options, std::move(open));
}

Task<LockedFile> LockedFile::acquire_beneath(PrivateFolder folder, std::string name, LockOptions options) {
  std::string path = folder.full(name);
  auto open = [folder = std::move(folder), name = std::move(name), mode = options.mode](struct stat& st) {
    return folder.open_record(name, O_RDWR | O_CREAT, mode, false, &st);
  };
  co_return co_await acquire_with(std::move(path), options, std::move(open));
}

Task<LockedFile> LockedFile::acquire_with(std::string path, LockOptions options,
                                          std::function<File(struct stat&)> open) {
  // The file is opened before its mutex is taken, in one call on the worker pool with its identity, since
  // most acquisitions find the mutex free. A descriptor opened that way is never closed while another task
  // holds the lock through its own (close_when_safe).
  auto open_with_key = [&] {
    struct stat st{};
    File opened = open(st);
    std::string k = identity_key(st);
    return std::pair<int, std::string>(opened.release(), std::move(k));
  };
  auto [early_fd, key] = co_await platform::run_blocking(open_with_key);
  auto use = std::make_unique<SlotUse>(key);
  File file;
  std::string locked_key = key;
  if (use->try_lock()) {
    file = File(early_fd);
  } else {
    // Another task holds it: wait, then open again, since the name may give another file by then.
    use->close_when_safe(early_fd);
    co_await use->lock();
    auto [fd, opened_key] = co_await platform::run_blocking(open_with_key);
    file = File(fd);
    if (opened_key != key) {
      // The name was given to another file in between: the exclusion goes by the file actually opened.
      auto other = std::make_unique<SlotUse>(opened_key);
      co_await other->lock();
      use = std::move(other);
      locked_key = opened_key;
    }
  }

  const auto started = Clock::now();
  std::int64_t backoff_ms = 5;
  for (int attempts = 1;; ++attempts) {
    int err = try_lock(file.fd());
    if (err == 0) break;
    if (!is_busy(err)) throw OsError(err, "lock", path);
    std::int64_t waited_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (options.wait_ms >= 0 && waited_ms >= options.wait_ms) {
      int query_error = 0;
      auto owner = query_owner(file.fd(), query_error);
      throw LockBusy(err, path, owner, attempts);
    }
    std::int64_t pause_ms = backoff_ms;
    if (options.wait_ms >= 0)
      pause_ms = std::min(pause_ms, std::max<std::int64_t>(1, options.wait_ms - waited_ms));
    co_await platform::sleep_ms(pause_ms);
    backoff_ms = std::min<std::int64_t>(backoff_ms * 2, 100);
  }

  remembered_keys()[path] = std::move(locked_key);
  auto state = std::make_unique<State>();
  state->path = std::move(path);
  state->file = std::move(file);
  state->use = std::move(use);
  co_return LockedFile(std::move(state));
}

Task<std::string> LockedFile::read_all(std::uint64_t max_bytes) {
  int fd = state().file.fd();
  const std::string& shown = path();
  co_return co_await platform::run_blocking([fd, &shown, max_bytes] {
    std::string bytes = sys::naming(shown, [&] { return sys::pread_up_to(fd, max_bytes); });
    if (bytes.size() > max_bytes) throw bounds::larger_than(shown, max_bytes);
    return bytes;
  });
}

Task<std::string> LockedFile::read_text(std::uint64_t max_bytes) {
  co_return as_text(co_await read_all(max_bytes));
}

Task<void> LockedFile::replace(std::string bytes) {
  int fd = state().file.fd();
  const std::string& shown = path();
  co_await platform::run_blocking([fd, &bytes, &shown] {
    if (::ftruncate(fd, 0) != 0) throw OsError(errno, "ftruncate", shown);
    sys::naming(shown, [&] { sys::pwrite_fully(fd, bytes, 0); });
    if (::fdatasync(fd) != 0) throw OsError(errno, "fdatasync", shown);
  });
}

Task<void> LockedFile::append(std::string bytes) {
  int fd = state().file.fd();
  const std::string& shown = path();
  co_await platform::run_blocking([fd, &bytes, &shown] {
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw OsError(errno, "fstat", shown);
    sys::naming(shown, [&] { sys::pwrite_fully(fd, bytes, st.st_size); });
    if (::fdatasync(fd) != 0) throw OsError(errno, "fdatasync", shown);
  });
}

Task<void> LockedFile::truncate(std::int64_t length) {
  int fd = state().file.fd();
  co_await platform::run_blocking([fd, length] {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) throw OsError(errno, "ftruncate");
  });
}

Task<std::int64_t> LockedFile::size() {
  int fd = state().file.fd();
  co_return co_await platform::run_blocking([fd] {
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw OsError(errno, "fstat");
    return static_cast<std::int64_t>(st.st_size);
  });
}

Task<bool> try_with_lock_held(std::string path, LockOptions options, std::function<void()> work) {
  auto hint = remembered_keys().find(path);
  if (hint == remembered_keys().end()) co_return false;
  std::string key = hint->second;
  SlotUse use(key);
  if (!use.try_lock()) co_return false;
  // This task holds the mutex of the file the name gave, so closing a descriptor of that file ends no lock
  // of another task.
  struct Outcome {
    bool done = false;
    int busy = 0;  // the errno of a refused lock
    std::optional<std::int32_t> owner;
    int other_fd = -1;  // the name gives another file: its descriptor, still open
    std::string other_key;
  };
  Outcome out = co_await platform::run_blocking([&] {
    Outcome o;
    File opened(sys::open_or_throw(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, options.mode));
    std::string opened_key = key_of_open(opened.fd(), path);
    if (opened_key != key) {
      o.other_fd = opened.release();
      o.other_key = std::move(opened_key);
      return o;
    }
    if (int err = try_lock(opened.fd()); err != 0) {
      if (!is_busy(err)) throw OsError(err, "lock", path);
      int query_error = 0;
      o.busy = err;
      o.owner = query_owner(opened.fd(), query_error);
      return o;
    }
    work();
    o.done = true;
    return o;  // closing the descriptor ends the lock
  });
  if (out.done) co_return true;
  if (out.busy != 0 && options.wait_ms == 0) throw LockBusy(out.busy, path, out.owner);
  if (out.other_fd >= 0) {
    SlotUse other(out.other_key);
    other.close_when_safe(out.other_fd);
    remembered_keys().erase(path);
  }
  co_return false;
}

Task<std::optional<std::int32_t>> query_lock_owner(std::string path) {
  auto key = co_await platform::run_blocking([&] { return existing_key(path); });
  if (!key) co_return std::nullopt;
  SlotUse use(*key);
  // A task of this process holds the path: the holder is this process, whose own locks never conflict.
  if (!use.try_lock()) co_return std::nullopt;
  co_return co_await platform::run_blocking([&]() -> std::optional<std::int32_t> {
    int fd = ::open(sys::c_path(path, "open"), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return std::nullopt;
      throw OsError(errno, "open", path);
    }
    File file(fd);
    int err = 0;
    auto owner = query_owner(file.fd(), err);
    if (err != 0) throw OsError(err, "lock", path);
    return owner;
  });
}

}  // namespace trelmont::fsx
