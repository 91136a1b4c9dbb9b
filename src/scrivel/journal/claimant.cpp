#include "scrivel/journal/claimant.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/jsonx/record.hpp"
#include "platform/process/process.hpp"
#include "scrivel/journal/liveness.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/pathx/pathx.hpp"

// The claimant's forms as they are read: a receipt's claimant from a journal (outside input), and a lock
// file's record. Each member is taken only in its own form; anything else reads as none.
namespace scrivel::claimant_forms {

// A whole number written as one (77, not 77.0): a process id, a start time.
struct WrittenInteger {
  static platform::json::value encode(std::int64_t n) { return platform::json::value(n); }
  template <class P>
  static std::optional<P> lenient(const platform::json::value& v) {
    if (const auto* n = v.if_int64()) return *n;
    return std::nullopt;
  }
};

struct ReceiptClaimant {
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> start_time;
  std::optional<std::string> lock;
  // Any value: that there is one says which rule judges the claim; a liveness file's name makes it live.
  std::optional<platform::json::value> liveness;
};

struct RecordedCallForm {
  std::optional<std::int64_t> pgid;
  std::optional<std::string> marker;
};

struct ClaimantRecord {
  std::vector<RecordedCallForm> process_groups;
};

}  // namespace scrivel::claimant_forms

namespace internal::jsonx {

JSONX_RECORD_FORM(scrivel::claimant_forms::ReceiptClaimant,
                  field<scrivel::claimant_forms::WrittenInteger>("pid", &R::pid),
                  field<scrivel::claimant_forms::WrittenInteger>("start_time", &R::start_time),
                  field("lock", &R::lock), field("liveness", &R::liveness));
JSONX_RECORD_FORM(scrivel::claimant_forms::RecordedCallForm,
                  field<scrivel::claimant_forms::WrittenInteger>("pgid", &R::pgid),
                  field("marker", &R::marker));
JSONX_RECORD_FORM(scrivel::claimant_forms::ClaimantRecord, field("process_groups", &R::process_groups));

}  // namespace internal::jsonx

namespace json = platform::json;
namespace process = platform::process;
using trelmont::fsx::File;
using trelmont::fsx::PrivateFolder;

namespace scrivel {

namespace {

// The components of the claimant folder below the home.
constexpr std::string_view kFolder[] = {".ostrane", "products", "tarnwick", "scrivel", "claimants"};
// A lock file is read up to this size; a longer one is not this program's.
constexpr std::uint64_t kMostRecordBytes = trelmont::fsx::bounds::kClaimantRecordBytes;
struct Claimant {
  std::int64_t pid = 0;
  std::int64_t start_time = 0;
};

using claimant_forms::ReceiptClaimant;

// The claimant the receipt names, read as its form (blank when the receipt names none).
ReceiptClaimant claimant_of(const json::object& receipt) {
  const auto* claimant = receipt.if_contains("claimant");
  return claimant != nullptr ? internal::jsonx::read_lenient<ReceiptClaimant>(*claimant) : ReceiptClaimant{};
}

std::optional<Claimant> receipt_claimant(const json::object& receipt) {
  auto claimant = claimant_of(receipt);
  if (!claimant.pid || !claimant.start_time || *claimant.pid <= 0) return std::nullopt;
  return Claimant{*claimant.pid, *claimant.start_time};
}

// The lock file name a receipt's claimant carries: the last component of what it gives (a receipt may name
// a whole path), looked up in the reader's own folder; empty for a receipt without one.
std::string receipt_lock_name(const json::object& receipt) {
  auto lock = claimant_of(receipt).lock;
  if (!lock || lock->find('\0') != std::string::npos) return {};
  std::string name = lock->substr(lock->rfind('/') == std::string::npos ? 0 : lock->rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}

// Whether the receipt's claimant carries a liveness member at all (receipts written before there was one
// are judged as they were then), and its name when that is a liveness file's name.
bool has_liveness(const json::object& receipt) { return claimant_of(receipt).liveness.has_value(); }
std::string receipt_liveness_name(const json::object& receipt) {
  auto live = claimant_of(receipt).liveness;
  if (!live || !live->is_string() || !liveness_file_name(live->get_string())) return {};
  return std::string(live->get_string());
}

// Takes the write lock of `file` without waiting, and makes sure `name` in `dir` still gives that file (a
// taker may have removed it in between). False when another process holds it or the name moved.
bool lock_named(const PrivateFolder& dir, const std::string& name, const File& file) {
  return trelmont::fsx::try_lock_descriptor(file.fd(), trelmont::fsx::LockKind::Process) &&
         dir.holds(name, file);
}

// Opens the claimant folder of `home` with the walk of private folders (trelmont::fsx::PrivateFolder): each
// component below the home opened without following a link, refused when it is not a folder of this user,
// made (mode 0700) where it is missing; the folders on the way keep their modes, the claimant folder itself
// must be writable by no one else and is kept at mode 0700. None when that is not possible, with the
// reason in `why`.
PrivateFolder open_folder(const std::string& home, std::string& why) {
  using trelmont::fsx::LooseFolder;
  if (home.empty() || home.front() != '/') {
    why = "the home is not an absolute path";
    return {};
  }
  struct stat st{};
  const int error = ::stat(home.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (error != 0) {
    why = std::string("the home cannot be opened: ") + std::strerror(error);
    return {};
  }
  std::vector<std::string> way(std::begin(kFolder), std::end(kFolder) - 1);
  const std::string last(kFolder[std::size(kFolder) - 1]);
  try {
    return PrivateFolder::open(home, way, {.create = true, .loose = LooseFolder::Keep})
        .child(last, {.create = true, .loose = LooseFolder::Refuse});
  } catch (const trelmont::fsx::RefusedEntry& refused) {
    const std::string name(trelmont::pathx::basename(refused.path()));
    why = (name == last ? "" : "'" + name + "' on the way: ") + refused.reason();
  } catch (const platform::OsError& e) {
    why = std::string(e.code() == ENOENT ? "it cannot be made: " : "it cannot be opened: ") +
          std::strerror(e.code());
  }
  return {};
}

// A tool call of this process: what its record says, and a descriptor of the call's first process
// (pidfd). That process stays, running or as the zombie its supervisor holds, until every process of the
// call is gone (platform/process/supervisor.hpp), so the descriptor tells whether the call still runs
// without a look at any other process. Closed where the kernel gives no such descriptor.
struct OwnCall {
  RecordedCall recorded;
  File process;
};

// Whether a process of the call still runs. A signal 0 only asks: it is delivered to nobody. Without a
// descriptor the call's group id is asked, which its supervisor keeps reserved while the call runs.
bool call_runs(const OwnCall& call) {
  const int error = call.process.is_open() ? process::send_signal_through(call.process.fd(), 0)
                                           : process::send_signal(call.recorded.pgid, 0);
  return error != ESRCH;
}

// The tool calls of this process, its lock file and the folder that holds it.
struct Held {
  std::mutex mutex;
  std::string home;  // the home the folder was opened for (or failed to open for)
  bool opened = false;
  // Shared with the callers that use it: the folder of an earlier home stays open while one still does.
  PrivateFolder folder;
  File lock;
  std::string lock_name;
  // Why the folder of the current home is not used, until claimant_folder_refusal hands it out.
  std::string refusal;
  std::vector<OwnCall> calls;
  // Take-overs one at a time: two in this process would share its lock on the file they read.
  std::mutex taking_over;
};

Held& held() {
  static Held instance;
  return instance;
}

const Claimant& self() {
  static const Claimant claimant{::getpid(), process_start_time(::getpid()).value_or(0)};
  return claimant;
}

// The claimant folder for the current home, opened once per home (closed when it is not used). Called with
// the mutex held.
PrivateFolder folder_locked(Held& h) {
  std::string home;
  try {
    home = trelmont::os::home();
  } catch (const std::exception&) {
    return {};
  }
  // The folder that holds this process's lock stays its folder, whatever the home says later.
  if (h.lock.is_open() || (h.opened && home == h.home)) return h.folder;
  std::string why;
  h.folder = open_folder(home, why);
  h.refusal.clear();
  if (!h.folder) {
    std::string path = home;
    for (auto component : kFolder) path = trelmont::pathx::join(path, component);
    h.refusal = "Claimant record folder '" + path + "' is not used (" + why +
                "): this daemon's tool calls are not recorded for a take-over after it dies";
  }
  h.home = home;
  h.opened = true;
  return h.folder;
}

// Writes the record through the locked descriptor (another descriptor's close would drop the lock): the
// new line first, then the length, so a reader or a kill in between still finds one whole first line.
void write_record(const File& file, const std::string& content) {
  const int fd = file.fd();
  std::size_t done = 0;
  while (done < content.size()) {
    auto n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  (void)::ftruncate(fd, static_cast<off_t>(content.size()));
}

void rewrite_record(Held& h) {
  if (!h.lock.is_open()) return;
  std::vector<RecordedCall> recorded;
  recorded.reserve(h.calls.size());
  for (const auto& call : h.calls) recorded.push_back(call.recorded);
  write_record(h.lock, claimant_record_text(self().pid, self().start_time, recorded));
}

// The markers of this process's tool calls; called with the mutex held.
std::vector<std::string> own_markers(const Held& h) {
  std::vector<std::string> markers;
  for (const auto& call : h.calls) markers.push_back(call.recorded.marker);
  return markers;
}

// This process's lock file, created at the first need. Called with the mutex held. False when there is none.
bool ensure_lock(Held& h) {
  if (h.lock.is_open()) return true;
  PrivateFolder dir = folder_locked(h);
  if (!dir) return false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name;
    try {
      name = std::to_string(::getpid()) + "-" + process::new_work_marker().substr(0, 16) + ".lock";
    } catch (const std::exception&) {
      return false;  // no randomness: no lock file, the claimant is known by pid and start time
    }
    File file;
    try {
      file = dir.open_record(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    } catch (const platform::OsError& e) {
      if (e.code() == EEXIST) continue;
      return false;
    } catch (const std::exception&) {
      return false;
    }
    // A daemon starting meanwhile may take the fresh file for a dead one's: it locks it first and removes
    // it, and this process makes another.
    if (!lock_named(dir, name, file)) continue;
    h.lock = std::move(file);
    h.lock_name = name;
    rewrite_record(h);
    return true;
  }
  return false;
}

bool own_lock(const std::string& name) {
  auto& h = held();
  std::lock_guard guard(h.mutex);
  return h.lock.is_open() && h.lock_name == name;
}

// Whether another process holds the write lock of the file (an own lock never shows through F_GETLK). Asked
// with a read lock's type, which only a write lock conflicts with: a read lock is not the claimant's.
bool lock_held_by_other(const File& file) {
  return trelmont::fsx::descriptor_write_lock_held(file.fd(), trelmont::fsx::LockKind::Process);
}

// Opens the file `name` of the claimant folder when it is a record of this user's: closed for a missing
// file, a link, another user's file or one others may write.
File open_record(const PrivateFolder& dir, const std::string& name, int flags) {
  try {
    return dir.open_record(name, flags);
  } catch (const std::exception&) {
    return {};
  }
}

std::string read_record(const File& file) {
  const int fd = file.fd();
  std::string text;
  char buffer[65536];
  for (;;) {
    auto n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMostRecordBytes) return {};
  }
  return text;
}

// Takes the dead claimant's file `name` over: locks it (so no other process takes it at the same time, and
// a live holder keeps it), ends the processes that carry its calls' markers and removes it. Called with
// `taking_over` held.
void take_over(const PrivateFolder& dir, const std::string& name, std::int64_t wait_ms) {
  if (own_lock(name)) return;
  File file = open_record(dir, name, O_RDWR);
  if (!file.is_open() || !lock_named(dir, name, file)) return;
  std::vector<std::string> markers;
  for (const auto& call : parse_claimant_record(read_record(file)))
    if (call.pgid != ::getpgrp()) markers.push_back(call.marker);
  process::end_marked_processes(markers, wait_ms);
  ::unlinkat(dir.fd(), name.c_str(), 0);
}

// The claimant folder of the current home, open while the caller holds it.
PrivateFolder current_folder() {
  auto& h = held();
  std::lock_guard guard(h.mutex);
  return folder_locked(h);
}

}  // namespace

std::optional<std::int64_t> process_start_time(std::int32_t pid) { return process::start_time_of(pid); }

json::object this_process_claimant() {
  json::object out;
  out["pid"] = self().pid;
  out["start_time"] = self().start_time;
  return out;
}

std::string claimants_dir() {
  std::string path;
  {
    auto& h = held();
    std::lock_guard guard(h.mutex);
    if (h.lock.is_open()) path = h.home;
  }
  try {
    if (path.empty()) path = trelmont::os::home();
  } catch (const std::exception&) {
    return {};
  }
  for (auto component : kFolder) path = trelmont::pathx::join(path, component);
  return path;
}

json::object runtime_claimant(std::string_view journal_path) {
  auto out = this_process_claimant();
  {
    auto& h = held();
    std::lock_guard guard(h.mutex);
    if (ensure_lock(h)) out["lock"] = h.lock_name;
  }
  if (auto name = own_liveness_file(liveness_parent(journal_path)); !name.empty()) out["liveness"] = name;
  return out;
}

std::optional<std::string> claimant_folder_refusal() {
  auto& h = held();
  std::lock_guard guard(h.mutex);
  (void)folder_locked(h);
  if (h.refusal.empty()) return std::nullopt;
  return std::exchange(h.refusal, std::string());
}

namespace {

// Whether the lock file the receipt names in this user's claimant folder is held; none when the receipt
// names no file that is there.
std::optional<bool> home_lock_held(const json::object& receipt) {
  auto name = receipt_lock_name(receipt);
  if (name.empty()) return std::nullopt;
  if (own_lock(name)) return true;
  PrivateFolder dir = current_folder();
  File file = dir ? open_record(dir, name, O_RDONLY) : File();
  if (!file.is_open()) return std::nullopt;
  return lock_held_by_other(file);
}

}  // namespace

bool claimant_alive(const json::object& receipt, std::string_view journal_path) {
  return ClaimantJudge(journal_path).alive(receipt);
}

ClaimantJudge::ClaimantJudge(std::string_view journal_path) : live_(liveness_parent(journal_path)) {}

bool ClaimantJudge::alive(const json::object& receipt) {
  if (has_liveness(receipt)) {
    // The lock in the book is seen by every daemon of the book; the home's lock file, for a claimant of
    // this home, says the same, and is believed where a file in the book was removed.
    auto name = receipt_liveness_name(receipt);
    if (!name.empty() && (owns_liveness_file(name) || live_.held(name))) return true;
    return home_lock_held(receipt).value_or(false);
  }
  if (auto held = home_lock_held(receipt)) return *held;
  auto claimant = receipt_claimant(receipt);
  if (!claimant) return false;
  auto start =
      process_start_time(static_cast<std::int32_t>(std::min<std::int64_t>(claimant->pid, INT32_MAX)));
  return start && *start == claimant->start_time;
}

bool claimed_by_this_process(const json::value& receipt) {
  if (!receipt.is_object()) return false;
  if (has_liveness(receipt.get_object())) {
    auto name = receipt_liveness_name(receipt.get_object());
    return !name.empty() && owns_liveness_file(name);
  }
  auto name = receipt_lock_name(receipt.get_object());
  if (!name.empty()) return own_lock(name);
  auto claimant = receipt_claimant(receipt.get_object());
  return claimant && claimant->pid == self().pid && claimant->start_time == self().start_time;
}

std::string claimant_record_text(std::int64_t pid, std::int64_t start_time,
                                 const std::vector<RecordedCall>& calls) {
  json::object out;
  out["pid"] = pid;
  out["start_time"] = start_time;
  json::array groups;
  for (const auto& call : calls)
    groups.emplace_back(json::object{{"pgid", call.pgid}, {"marker", call.marker}});
  out["process_groups"] = std::move(groups);
  return json::write(out) + "\n";
}

std::vector<RecordedCall> parse_claimant_record(std::string_view text) {
  std::vector<RecordedCall> out;
  json::value record;
  try {
    record = json::parse(text.substr(0, text.find('\n')));
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& call :
       internal::jsonx::read_lenient<claimant_forms::ClaimantRecord>(record).process_groups) {
    auto group = call.pgid ? process::recorded_pid(*call.pgid) : std::nullopt;
    if (!group || !call.marker || !process::is_work_marker(*call.marker)) continue;
    out.push_back({*group, *call.marker});
  }
  return out;
}

void note_tool_process(std::int32_t pgid, const std::string& marker) {
  if (pgid <= 0 || !process::is_work_marker(marker)) return;
  // Opened at once: the call's first process has just run exec and its supervisor holds it. Had the whole
  // call ended already and its number passed on, the descriptor would only keep the call's entry longer: a
  // take-over signals by marker, never by this descriptor.
  OwnCall call{{pgid, marker}, File(process::open_process_descriptor(pgid))};
  auto& h = held();
  std::lock_guard guard(h.mutex);
  // A call leaves the record once none of its processes runs, as its own descriptor tells: nothing of the
  // host's other processes is looked at.
  std::erase_if(h.calls, [](const OwnCall& c) { return !call_runs(c); });
  h.calls.push_back(std::move(call));
  if (ensure_lock(h)) rewrite_record(h);
}

void end_dead_claimant_processes(const json::object& receipt, std::int64_t wait_ms) {
  auto name = receipt_lock_name(receipt);
  if (name.empty()) return;
  PrivateFolder dir = current_folder();
  if (!dir) return;
  std::lock_guard guard(held().taking_over);
  take_over(dir, name, wait_ms);
}

void end_dead_claimants(std::int64_t wait_ms) {
  PrivateFolder dir = current_folder();
  if (!dir) return;
  std::vector<std::string> names;
  try {
    names = dir.names();
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard guard(held().taking_over);
  for (const auto& name : names) take_over(dir, name, wait_ms);
}

void end_own_tool_processes(std::int64_t grace_ms) {
  auto& h = held();
  std::vector<std::string> markers;
  {
    std::lock_guard guard(h.mutex);
    markers = own_markers(h);
  }
  if (process::signal_marked_processes(markers, SIGTERM) == 0) return;
  auto any_runs = [&h] {
    std::lock_guard guard(h.mutex);
    return std::any_of(h.calls.begin(), h.calls.end(), call_runs);
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (any_runs() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  process::end_marked_processes(markers, grace_ms);
}

void drop_own_claimant_lock() {
  drop_own_liveness_files();
  auto& h = held();
  std::lock_guard guard(h.mutex);
  if (!h.lock.is_open()) return;
  if (h.folder.holds(h.lock_name, h.lock)) ::unlinkat(h.folder.fd(), h.lock_name.c_str(), 0);
  h.lock = File();
  h.lock_name.clear();
}

}  // namespace scrivel
