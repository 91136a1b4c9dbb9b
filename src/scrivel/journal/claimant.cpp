#include "scrivel/journal/claimant.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

struct Claimant {
  std::int64_t pid = 0;
  std::int64_t start_time = 0;
};

const json::object* receipt_claimant_object(const json::object& receipt) {
  const auto* claimant = receipt.if_contains("claimant");
  return claimant != nullptr && claimant->is_object() ? &claimant->get_object() : nullptr;
}

std::optional<Claimant> receipt_claimant(const json::object& receipt) {
  const auto* claimant = receipt_claimant_object(receipt);
  if (claimant == nullptr) return std::nullopt;
  const auto* pid = claimant->if_contains("pid");
  const auto* start = claimant->if_contains("start_time");
  if (pid == nullptr || start == nullptr || !pid->is_int64() || !start->is_int64()) return std::nullopt;
  if (pid->get_int64() <= 0) return std::nullopt;
  return Claimant{pid->get_int64(), start->get_int64()};
}

// The lock file name a receipt's claimant carries; empty for a receipt written before locks were named, or
// a name that would leave the claimant directory.
std::string receipt_lock_name(const json::object& receipt) {
  const auto* claimant = receipt_claimant_object(receipt);
  if (claimant == nullptr) return {};
  const auto* lock = claimant->if_contains("lock");
  if (lock == nullptr || !lock->is_string()) return {};
  std::string name(lock->get_string());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return {};
  return name;
}

// Fields 3 (state), 5 (process group) and 22 (start time) of /proc/<pid>/stat.
struct ProcStat {
  char state = '?';
  std::int64_t pgrp = 0;
  std::int64_t start_time = 0;
};

std::optional<ProcStat> proc_stat(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto text = buffer.str();
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself: the fields
  // after the last ')' are the third on.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(close + 1);
  ProcStat out;
  int field = 2;
  std::size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    auto end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    if (end == at) break;
    ++field;
    auto token = rest.substr(at, end - at);
    auto number = [&](std::int64_t& value) {
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      return ec == std::errc() && ptr == token.data() + token.size();
    };
    if (field == 3) out.state = token.empty() ? '?' : token.front();
    if (field == 5 && !number(out.pgrp)) return std::nullopt;
    if (field == 22) {
      if (!number(out.start_time)) return std::nullopt;
      return out;
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<ProcStat> proc_stat_of(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  return proc_stat("/proc/" + std::to_string(pid) + "/stat");
}

std::string pid_namespace() {
  char buffer[256];
  auto n = ::readlink("/proc/self/ns/pid", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    auto n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No randomness: the time still makes the name unlikely to repeat.
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (std::size_t i = got; i < bytes; ++i) raw[i] = static_cast<char>((now >> ((i % 8) * 8)) & 0xff);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// A tool call's process group: its leader's pid and start time (a group outlives its leader).
struct Group {
  std::int64_t pgid = 0;
  std::int64_t start_time = 0;
};

// Whether any process of group `pgid` still runs (zombies have given up their work).
bool group_has_live_process(std::int64_t pgid) {
  if (::kill(static_cast<pid_t>(-pgid), 0) != 0 && errno == ESRCH) return false;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool found = false;
  while (auto* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.empty() || name.front() < '0' || name.front() > '9') continue;
    auto stat = proc_stat("/proc/" + std::string(name) + "/stat");
    if (stat && stat->pgrp == pgid && stat->state != 'Z' && stat->state != 'X') {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Whether `pgid` may still be the group recorded: a leader with another start time means the number now
// names another group.
bool group_is_recorded_one(const Group& group) {
  auto leader = proc_stat_of(group.pgid);
  return !leader || leader->pgrp != group.pgid || leader->start_time == group.start_time;
}

// The lock files this process holds (one per suite it claimed in) and the tool groups they record.
struct Held {
  std::mutex mutex;
  std::map<std::string, std::pair<int, std::string>> locks;  // claimant dir -> (descriptor, file name)
  std::vector<Group> groups;
};

Held& held() {
  static Held instance;
  return instance;
}

json::object self_claimant() {
  static const auto start = process_start_time(static_cast<std::int32_t>(::getpid())).value_or(0);
  json::object out;
  out["pid"] = static_cast<std::int64_t>(::getpid());
  out["start_time"] = start;
  return out;
}

// The one line every lock file of this process holds. Called with the mutex held.
std::string lock_content(const Held& h) {
  auto out = self_claimant();
  out["pid_namespace"] = pid_namespace();
  json::array groups;
  for (const auto& g : h.groups)
    groups.emplace_back(json::object{{"pgid", g.pgid}, {"start_time", g.start_time}});
  out["process_groups"] = std::move(groups);
  return json::write(out) + "\n";
}

// Writes the content through the locked descriptor (another descriptor's close would drop the lock): the
// new line first, then the length, so a reader or a kill in between still finds one whole first line.
void write_lock_content(int fd, const std::string& content) {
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

void rewrite_locks(Held& h) {
  auto content = lock_content(h);
  for (const auto& [dir, lock] : h.locks) write_lock_content(lock.first, content);
}

// Whether another process holds the lock of the file (an own lock never shows through F_GETLK).
bool lock_held_by_other(int fd) {
  struct flock query{};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  return ::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
}

bool own_lock(const std::string& name) {
  auto& h = held();
  std::lock_guard guard(h.mutex);
  for (const auto& [dir, lock] : h.locks)
    if (lock.second == name) return true;
  return false;
}

}  // namespace

std::optional<std::int64_t> process_start_time(std::int32_t pid) {
  auto stat = proc_stat_of(pid);
  // A zombie has given up its work: it holds no claim.
  if (!stat || stat->state == 'Z') return std::nullopt;
  return stat->start_time;
}

json::object this_process_claimant() { return self_claimant(); }

std::string claimants_dir_of_journal(std::string_view journal_path) {
  // <product>/scrivel/sessions/<id>/journal.jsonl
  auto sessions = trelmont::pathx::dirname(trelmont::pathx::dirname(journal_path));
  return trelmont::pathx::join(trelmont::pathx::dirname(sessions), "claimants");
}

std::string claimants_dir_of_book(std::string_view book_root) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(book_root),
                                             "tarnwick", "scrivel/claimants");
}

json::object book_claimant(std::string_view book_root) {
  auto out = self_claimant();
  auto dir = claimants_dir_of_book(book_root);
  auto& h = held();
  std::lock_guard guard(h.mutex);
  if (auto it = h.locks.find(dir); it != h.locks.end()) {
    out["lock"] = it->second.second;
    return out;
  }
  // Only beside an existing session store: a claim is made in a journal there, and a book root that
  // names no suite gets no tree made for it.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return out;
  auto name = std::to_string(::getpid()) + "-" + random_hex(8) + ".lock";
  auto path = trelmont::pathx::join(dir, name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return out;
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return out;
  }
  h.locks.emplace(dir, std::make_pair(fd, name));
  write_lock_content(fd, lock_content(h));
  out["lock"] = name;
  return out;
}

bool claimant_alive(const json::object& receipt, std::string_view claimants_dir) {
  auto name = receipt_lock_name(receipt);
  if (name.empty()) return claimant_alive(receipt);
  if (own_lock(name)) return true;
  auto path = trelmont::pathx::join(claimants_dir, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;  // a claimant that took over removed the dead one's file
  bool alive = lock_held_by_other(fd);
  ::close(fd);
  return alive;
}

bool claimant_alive(const json::object& receipt) {
  auto claimant = receipt_claimant(receipt);
  if (!claimant) return false;
  auto start = process_start_time(static_cast<std::int32_t>(claimant->pid));
  return start && *start == claimant->start_time;
}

bool claimed_by_this_process(const json::value& receipt) {
  if (!receipt.is_object()) return false;
  auto name = receipt_lock_name(receipt.get_object());
  if (!name.empty()) return own_lock(name);
  auto claimant = receipt_claimant(receipt.get_object());
  if (!claimant) return false;
  auto self = self_claimant();
  return claimant->pid == self["pid"].get_int64() && claimant->start_time == self["start_time"].get_int64();
}

void note_tool_process_group(std::int32_t pgid) {
  if (pgid <= 0) return;
  Group group{pgid, process_start_time(pgid).value_or(0)};
  auto& h = held();
  std::lock_guard guard(h.mutex);
  std::erase_if(h.groups, [](const Group& g) { return ::kill(static_cast<pid_t>(-g.pgid), 0) != 0; });
  h.groups.push_back(group);
  rewrite_locks(h);
}

std::size_t live_tool_process_groups() {
  auto& h = held();
  std::lock_guard guard(h.mutex);
  std::size_t n = 0;
  for (const auto& g : h.groups) n += group_has_live_process(g.pgid) ? 1 : 0;
  return n;
}

void end_dead_claimant_groups(const json::object& receipt, std::string_view claimants_dir,
                              std::int64_t wait_ms) {
  auto name = receipt_lock_name(receipt);
  if (name.empty() || own_lock(name)) return;
  auto path = trelmont::pathx::join(claimants_dir, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (lock_held_by_other(fd)) {
    ::close(fd);
    return;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (1u << 20)) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<Group> groups;
  try {
    auto record = json::parse(std::string_view(text).substr(0, text.find('\n')));
    const auto* object = record.if_object();
    const auto* ns = object ? object->if_contains("pid_namespace") : nullptr;
    // A group of another pid namespace is out of this process's sight and reach.
    bool same = ns != nullptr && ns->is_string() && ns->get_string() == pid_namespace();
    const auto* list = object ? object->if_contains("process_groups") : nullptr;
    if (same && list != nullptr && list->is_array())
      for (const auto& g : list->get_array()) {
        const auto* item = g.if_object();
        const auto* pgid = item ? item->if_contains("pgid") : nullptr;
        const auto* start = item ? item->if_contains("start_time") : nullptr;
        if (pgid && start && pgid->is_int64() && start->is_int64() && pgid->get_int64() > 1)
          groups.push_back({pgid->get_int64(), start->get_int64()});
      }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a file without its line records no group
  }
  for (const auto& g : groups)
    if (group_is_recorded_one(g)) ::kill(static_cast<pid_t>(-g.pgid), SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (const auto& g : groups)
    while (group_has_live_process(g.pgid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::unlink(path.c_str());
}

void end_own_tool_process_groups(std::int64_t grace_ms) {
  std::vector<Group> groups;
  {
    auto& h = held();
    std::lock_guard guard(h.mutex);
    groups = h.groups;
  }
  std::vector<Group> live;
  for (const auto& g : groups)
    if (group_has_live_process(g.pgid) && group_is_recorded_one(g)) live.push_back(g);
  for (const auto& g : live) ::kill(static_cast<pid_t>(-g.pgid), SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  for (const auto& g : live) {
    while (group_has_live_process(g.pgid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (group_has_live_process(g.pgid)) ::kill(static_cast<pid_t>(-g.pgid), SIGKILL);
  }
}

}  // namespace scrivel
