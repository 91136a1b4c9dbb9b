#pragma once
// One coding daemon per suite root: the daemon holds an exclusive record lock on
// <suite>/.ostrane/products/tarnwick/daemon.json for its whole life, and the file names it ({"version",
// "pid", "port"}, compact). A daemon that starts while another holds the lock gives way to the same or a
// newer version; an older one is asked to shut down (POST /v1/shutdown) and killed when that fails. The
// holder is known from the lock itself (F_GETLK): its record counts only when the record's pid is that
// owner, so a stale record never gets another process killed.
//
// The serving folder is a project's checkout, and a clone may carry its `.ostrane` folders as links to
// anywhere or as folders of another user: the product folder is walked without following a link
// (trelmont::fsx::open_product_folder), daemon.json is opened and locked beneath the checked descriptor,
// and a folder that is not used stops the daemon before it starts (DaemonFolderRefused).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/buildinfo/version.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace scrivel {

struct DaemonInfo {
  internal::buildinfo::Version version;
  std::int32_t pid = 0;
  std::int32_t port = 0;

  // {"version": text form, "pid", "port"}
  platform::json::value to_json() const;
  // Raises platform::json::DecodeError ("Expected object for DaemonInfo", "Expected string for 'version'
  // field", "Invalid version string in 'version' field: ...", "Missing field 'pid' in DaemonInfo", ...).
  static DaemonInfo from_json(const platform::json::value& value,
                              const std::vector<platform::json::PathElement>& path = {});
};

// <suite of home>/.ostrane/products/tarnwick/daemon.json
std::string tarnwick_daemon_info_path(std::string_view home);

// The daemon's folder of `home` (or daemon.json in it) is not used: names the serving folder, the refused
// entry and the reason.
class DaemonFolderRefused : public platform::Error {
 public:
  DaemonFolderRefused(const std::string& home, const trelmont::fsx::RefusedEntry& refused)
      : message_("The tarnwick daemon does not start for " + home + ": " + refused.path() +
                 " is left alone (" + refused.reason() + ")") {}
  std::string text() const override { return message_; }

 private:
  std::string message_;
};

// The daemon's folder of `home` (<suite>/.ostrane/products/tarnwick), walked without following a link and
// made when missing with `create`. Raises DaemonFolderRefused, or platform::OsError (ENOENT for a missing
// folder without `create`).
platform::Task<trelmont::fsx::PrivateFolder> daemon_folder(std::string home, bool create);
// Raises DaemonFolderRefused when the daemon's folder of `home` or its conversations' folder, as far as
// they exist, is one the daemon would not use; makes nothing.
platform::Task<void> check_daemon_folder(std::string home);

// Another process holds the lock: its record, whose pid is the lock's owner.
struct LockHeld {
  DaemonInfo info;
};
// This process holds the lock now.
struct LockAcquired {
  trelmont::fsx::LockedFile file;
};
using LockOutcome = std::variant<LockHeld, LockAcquired>;

// How long a lock attempt waits for the holder's record to name the holder, and how long the takeover waits
// for an older daemon to let go.
inline constexpr std::int64_t kDaemonLockWaitMs = 60000;

// The running daemon's daemon.json keeps bytes that do not parse as its record (read as text allows, they
// stayed the same for two seconds): "<path> of the running daemon (pid N) is no daemon record: <why>". A
// start that meets it ends at once with that line rather than waiting out its bound.
class UnreadableDaemonRecord : public platform::Failure {
 public:
  using Failure::Failure;
};

// One lock attempt on daemon.json of the checked folder `folder`. A held lock whose record is empty, does
// not parse yet or names another pid than the lock's owner is read again every 500 ms, for at most
// `record_wait_ms`; then a platform::Failure says so. One that keeps bytes that do not parse raises
// UnreadableDaemonRecord.
platform::Task<LockOutcome> acquire_lock(trelmont::fsx::PrivateFolder folder,
                                         std::int64_t record_wait_ms = kDaemonLockWaitMs);

// The whole single-instance protocol for `home`, `running` being this program's version: the locked
// daemon.json when this daemon may run, none when it must not (the reason is logged). Raises
// DaemonFolderRefused.
platform::Task<std::optional<trelmont::fsx::LockedFile>> lock_daemon_file(
    std::string home, internal::buildinfo::Version running = internal::buildinfo::version());

// The daemon that holds the lock on daemon.json of `home` now: its record, once that names the lock's owner
// (read again every 500 ms for at most `record_wait_ms`, then a platform::Failure says so). None when no
// process holds the lock, or there is no daemon folder or daemon.json. Makes nothing. Raises
// DaemonFolderRefused.
platform::Task<std::optional<DaemonInfo>> running_daemon(std::string home,
                                                         std::int64_t record_wait_ms = kDaemonLockWaitMs);

// The process that holds the lock on daemon.json of `home` now, known from the lock itself, and its record
// when that names it: what a stop needs, which must find a daemon whose record was overwritten too.
struct DaemonHolder {
  std::int32_t pid = 0;            // the lock's owner as this process sees it (0: in another pid namespace)
  std::optional<DaemonInfo> info;  // its record, when daemon.json is one and names `pid`
  std::string fault;               // else why not: the read's refusal, the parser's words, "it is empty"
};
// One look, no wait for a record. None when no process holds the lock, or there is no daemon folder or
// daemon.json. Makes nothing. Raises DaemonFolderRefused.
platform::Task<std::optional<DaemonHolder>> daemon_lock_holder(std::string home);

// Empties the locked daemon.json, through the locked descriptor, when this daemon stops cleanly: the file
// (and its lock) stays, and it names no pid once nobody holds it. Readers find an empty record unlocked
// when no daemon runs, as before a daemon first writes its record.
platform::Task<void> clear_daemon_record(trelmont::fsx::LockedFile& file);

// POST /v1/shutdown to the daemon on `port` (10 s bound): true for a 2xx answer. Failures are logged.
platform::Task<bool> request_shutdown(std::int32_t pid, std::int32_t port);

// Replaces the content of the locked file with this daemon's record.
platform::Task<void> record_daemon(trelmont::fsx::LockedFile& file, const DaemonInfo& info);

}  // namespace scrivel
