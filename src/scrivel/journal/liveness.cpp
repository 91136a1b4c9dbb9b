#include "scrivel/journal/liveness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/process/process.hpp"
#include "scrivel/journal/book_folder.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace {

using trelmont::fsx::File;
using trelmont::fsx::PrivateFolder;

// The liveness folder's name, beside the session store of a journal, and the form of a liveness file's
// name. Nothing else is ever looked up there.
constexpr std::string_view kLiveFolder = "live";
constexpr std::string_view kLiveSuffix = ".live";
constexpr std::size_t kLiveDigits = 24;
// A folder sweep looks at this many names at most.
constexpr std::size_t kMostSweptNames = 4096;

// Takes the open file description's write lock of `file` without waiting. An OFD lock belongs to the open
// file, not to a process: it reads the same from every pid namespace, conflicts with a lock of another open
// of the same file even in this process, and goes when the last descriptor of the open does.
bool write_lock(const File& file) {
  return trelmont::fsx::try_lock_descriptor(file.fd(), trelmont::fsx::LockKind::OpenFile);
}

// Whether any open of the file, this process's own included, holds a write lock (OFD or classic) on it:
// `file` is an open of its own, so nothing it holds can hide a lock. The question is asked with a read
// lock's type, which only a write lock conflicts with, so a read lock anyone takes is not an answer.
bool write_locked(const File& file) {
  return trelmont::fsx::descriptor_write_lock_held(file.fd(), trelmont::fsx::LockKind::OpenFile);
}

// Opens the liveness folder below `parent` as a book folder (book_folder.hpp: no link followed on the way,
// made when `create` says so); none when it cannot be (a refusal is noted for the log).
PrivateFolder open_live_folder(const std::string& parent, bool create) {
  if (parent.empty()) return {};
  try {
    return open_book_folder(trelmont::pathx::join(parent, kLiveFolder), create);
  } catch (const std::exception&) {
    return {};
  }
}

// Opens the liveness file `name` of the folder `dir` when it is a regular file (closed for anything else: a
// link, a pipe, a device, a folder, a missing name), without following a link or blocking.
File open_live_file(const PrivateFolder& dir, const std::string& name, int flags) {
  try {
    return dir.open_record(name, flags);
  } catch (const std::exception&) {
    return {};
  }
}

// The names of the liveness files of the folder `dir`, at most kMostSweptNames of them.
std::vector<std::string> liveness_names(const PrivateFolder& dir) {
  std::vector<std::string> names;
  try {
    names = dir.names();
  } catch (const std::exception&) {
    return {};
  }
  std::erase_if(names, [](const std::string& name) { return !liveness_file_name(name); });
  if (names.size() > kMostSweptNames) names.resize(kMostSweptNames);
  return names;
}

// Removes the liveness files of the folder `dir` that nobody holds (their claimants are gone): each is
// write-locked first, so a claimant that made its file a moment ago and locks it only now sees that its
// name is gone and makes another. A file someone holds any lock on stays.
void sweep_live_folder(const PrivateFolder& dir) {
  for (const auto& name : liveness_names(dir)) {
    File file = open_live_file(dir, name, O_RDWR);
    if (file.is_open() && write_lock(file) && dir.holds(name, file)) ::unlinkat(dir.fd(), name.c_str(), 0);
  }
}

// This process's liveness files, one in each liveness folder it claimed a command of, each with the folder
// it was made in and the locked open of it.
struct Live {
  std::string parent;
  PrivateFolder dir;
  File file;
  std::string name;
};

struct Own {
  std::mutex mutex;
  std::vector<Live> files;
};

Own& own() {
  static Own instance;
  return instance;
}

}  // namespace

bool liveness_file_name(std::string_view name) {
  if (name.size() != kLiveDigits + kLiveSuffix.size() || !name.ends_with(kLiveSuffix)) return false;
  return std::all_of(name.begin(), name.begin() + kLiveDigits,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string liveness_parent(std::string_view journal_path) {
  if (journal_path.empty()) return {};
  return trelmont::pathx::dirname(trelmont::pathx::dirname(trelmont::pathx::dirname(journal_path)));
}

std::string own_liveness_file(const std::string& parent) {
  if (parent.empty()) return {};
  PrivateFolder dir = open_live_folder(parent, true);
  if (!dir) return {};
  auto& o = own();
  std::lock_guard guard(o.mutex);
  // A file still in the folder by its name serves on; one that was removed or moved (the folder too) is
  // seen by no one any more, so another one is made.
  auto known =
      std::find_if(o.files.begin(), o.files.end(), [&](const Live& l) { return l.parent == parent; });
  if (known != o.files.end()) {
    if (dir.holds(known->name, known->file)) return known->name;
    o.files.erase(known);
  }
  sweep_live_folder(dir);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name;
    try {
      name = platform::process::new_work_marker().substr(0, kLiveDigits) + std::string(kLiveSuffix);
    } catch (const std::exception&) {
      break;
    }
    File file;
    try {
      file = dir.open_record(name, O_RDWR | O_CREAT | O_EXCL, 0644);
    } catch (const platform::OsError& e) {
      if (e.code() == EEXIST) continue;
      break;
    } catch (const std::exception&) {
      break;
    }
    // Readable by every daemon of the book, whatever the umask: a look needs an open of the file.
    (void)::fchmod(file.fd(), 0644);
    // Another daemon sweeping the folder meanwhile may remove the fresh file: it locks it first, and this
    // process makes another.
    if (!write_lock(file) || !dir.holds(name, file)) continue;
    o.files.push_back({parent, dir, std::move(file), name});
    return name;
  }
  return {};
}

bool owns_liveness_file(std::string_view name) {
  auto& o = own();
  std::lock_guard guard(o.mutex);
  return std::any_of(o.files.begin(), o.files.end(), [&](const Live& live) { return live.name == name; });
}

bool liveness_file_held(const std::string& parent, const std::string& name) {
  return LivenessFolder(parent).held(name);
}

bool LivenessFolder::held(const std::string& name) {
  if (!liveness_file_name(name)) return false;
  std::call_once(walked_, [&] { dir_ = open_live_folder(parent_, false); });
  if (!dir_) return false;
  File file = open_live_file(dir_, name, O_RDONLY);
  return file.is_open() && write_locked(file);
}

void drop_own_liveness_files() {
  auto& o = own();
  std::lock_guard guard(o.mutex);
  for (auto& live : o.files)
    if (live.dir.holds(live.name, live.file)) ::unlinkat(live.dir.fd(), live.name.c_str(), 0);
  o.files.clear();
}

}  // namespace scrivel
