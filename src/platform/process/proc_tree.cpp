/*
 * Looks through /proc for processes in two ways. One scan goes over the numbered entries and hands
 * the callback those of the same user, outside this process group, whose environment carries a
 * wanted marker. The other walks the children of a root process breadth first until it meets one
 * that holds a given pipe. Processes can end at any moment during either, so a process whose files
 * cannot be opened or read counts as no match and the search goes on.
 */
#include "platform/process/proc_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "platform/process/work_marker.hpp"

namespace platform::process {

namespace {

// The fields of a /proc/<pid>/stat text.
std::optional<ProcStat> parse_stat(std::string_view text) {
  // The command name stands in parentheses and may itself hold spaces and parentheses, so the
  // fields are counted from the last one: "12 (a) b) S 1 12" leaves " S 1 12".
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string rest(text.substr(close + 1));
  ProcStat out;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
  // priority nice threads itrealvalue starttime
  unsigned long long skip = 0;
  long long ppid = 0;
  // `skip` takes the fields that are not wanted; all 20 conversions must succeed, or the start
  // time, the last of them, was not reached.
  int got = std::sscanf(rest.c_str(),
                        " %c %lld %lld %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu "
                        "%llu %llu %llu %llu %llu %lld",
                        &out.state, &ppid, &out.pgrp, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip,
                        &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &out.start);
  if (got != 20) return std::nullopt;
  return out;
}

std::optional<ProcStat> proc_stat(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  auto n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
}

// Reads the whole of a /proc file through `dir` (a /proc/<pid> descriptor), up to `most` bytes.
std::optional<std::string> read_proc_file(int dir, const char* name, std::size_t most) {
  // Opening relative to `dir` ties each file to the process that descriptor was opened for, even
  // if its number later goes to another.
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[16384];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > most) break;
  }
  ::close(fd);
  return out;
}

// Whether the "Uid:" line of a /proc/<pid>/status text gives `uid` as both the real and the effective user.
bool runs_as(std::string_view status, uid_t uid) {
  auto at = status.find("\nUid:");
  if (at == std::string_view::npos) return false;
  auto rest = status.substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  for (int field = 0; field < 2; ++field) {
    auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \t");
    auto token = rest.substr(0, end);
    unsigned long value = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || ptr != token.data() + token.size() || value != uid) return false;
    rest.remove_prefix(token.size());
  }
  return true;
}

// The marker entry's value among the NUL-separated entries of an environ text, when it is one of `markers`.
const std::string* carried_marker(std::string_view environ_text, const std::vector<std::string>& markers) {
  // With the '=' included, a variable whose name merely begins the same does not match.
  std::string prefix(kWorkMarkerVariable);
  prefix += '=';
  while (!environ_text.empty()) {
    auto end = environ_text.find('\0');
    auto entry = environ_text.substr(0, end);
    if (entry.starts_with(prefix)) {
      auto value = entry.substr(prefix.size());
      // The result points into `markers`, not into the text, so it lasts as long as that vector is
      // left unchanged.
      for (const auto& m : markers)
        if (value == m) return &m;
    }
    if (end == std::string_view::npos) break;
    environ_text.remove_prefix(end + 1);
  }
  return nullptr;
}

// Whether /proc numbers this process as it numbers itself: only then does /proc/<pid> name this process's
// children by the ids it has for them.
bool proc_numbers_this_process() {
  char number[32];
  // The link's text is this process's number as the mounted /proc sees it, which differs if that
  // mount belongs to another pid namespace. readlink adds no NUL, hence the explicit length.
  const ssize_t n = ::readlink("/proc/self", number, sizeof number);
  return n > 0 && std::string_view(number, static_cast<std::size_t>(n)) == std::to_string(::getpid());
}

// Appends the children of process `pid` (of each of its threads) to `out`.
void append_children_of(int pid, std::vector<int>& out) {
  // A child is listed under the thread that started it, so reading the main thread's file alone
  // could miss some.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return;
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = tasks + "/" + entry->d_name + "/children";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end) {
      int child = 0;
      auto [next, error] = std::from_chars(at, end, child);
      if (error == std::errc() && child > 0) out.push_back(child);
      // Steps over the separating space: "12 34 " yields 12, then 34. Where nothing parses,
      // from_chars leaves `next` at `at`, so the loop still moves on by one.
      at = next + 1;
    }
  }
  ::closedir(dir);
}

// Whether process `pid` has a descriptor of one of the pipes `links` ("pipe:[<inode>]", the link texts of
// their descriptors under fd/).
bool holds_pipe(int pid, const std::vector<std::string>& links) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  char link[64];
  for (auto* entry = ::readdir(dir); entry != nullptr && !held; entry = ::readdir(dir)) {
    // The entries . and .. are not links and fail here. A link text cut at 64 bytes cannot equal a
    // wanted one, which has at most 27.
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
    if (n <= 0) continue;
    const std::string_view text(link, static_cast<std::size_t>(n));
    held = std::find(links.begin(), links.end(), text) != links.end();
  }
  ::closedir(dir);
  return held;
}

}  // namespace

std::optional<ProcStat> read_stat(int pid) { return proc_stat("/proc/" + std::to_string(pid) + "/stat"); }

void for_each_marked(const std::vector<std::string>& markers, const MarkedFound& found) {
  std::vector<std::string> wanted;
  for (const auto& m : markers)
    if (is_work_marker(m)) wanted.push_back(m);
  if (wanted.empty()) return;
  const uid_t uid = ::geteuid();
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (auto* entry = ::readdir(proc)) {
    std::string_view name(entry->d_name);
    std::int64_t number = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (ec != std::errc() || ptr != name.data() + name.size() || name.front() == '0') continue;
    auto pid = recorded_pid(number);
    if (!pid || *pid == self) continue;
    // Taken before the /proc files are read: if the number passes to a new process in between, the
    // descriptor still means the ended one, so acting on it cannot hit the newcomer.
    int pidfd = open_process_descriptor(*pid);
    if (pidfd < 0) continue;
    std::string path = "/proc/" + std::string(name);
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir >= 0) {
      auto status = read_proc_file(dir, "status", 1 << 16);
      auto stat = status && runs_as(*status, uid) ? read_proc_file(dir, "stat", 4096) : std::nullopt;
      auto fields = stat ? parse_stat(*stat) : std::nullopt;
      if (fields && fields->pgrp != own_group && fields->state != 'Z' && fields->state != 'X') {
        auto environ_text = read_proc_file(dir, "environ", std::size_t{16} << 20);
        const std::string* marker = environ_text ? carried_marker(*environ_text, wanted) : nullptr;
        // The descriptor is closed once the callback returns, and the marker belongs to the local
        // `wanted`, so a callback that needs either later must make its own copy.
        if (marker != nullptr) found(pidfd, *marker);
      }
      ::close(dir);
    }
    ::close(pidfd);
  }
  ::closedir(proc);
}

std::optional<int> pipe_holder(int root, const std::vector<ino_t>& inodes) {
  if (inodes.empty() || !proc_numbers_this_process()) return std::nullopt;
  constexpr std::size_t kMostProcesses = 4096;
  std::vector<std::string> links;
  for (ino_t inode : inodes) links.push_back("pipe:[" + std::to_string(inode) + "]");
  std::vector<int> tree = {root};
  // Indexed rather than iterated because the vector grows inside the loop. With root 100, its
  // children 101 and 102, and 103 under 101, the order is 100, 101, 102, 103.
  for (std::size_t at = 0; at < tree.size() && at < kMostProcesses; ++at) {
    if (holds_pipe(tree[at], links)) return tree[at];
    append_children_of(tree[at], tree);
  }
  // Also reached when the limit of 4096 processes runs out, so nullopt does not prove that no
  // process holds the pipe.
  return std::nullopt;
}

}  // namespace platform::process
