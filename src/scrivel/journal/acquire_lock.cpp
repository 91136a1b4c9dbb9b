#include "scrivel/journal/acquire_lock.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "internal/httpx/post_json.hpp"
#include "platform/failure_is.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/http/daemon.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/ostrane/layout.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the runtime call that runs them owns them (with_timeout).
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace scrivel {

namespace json = platform::json;
using trelmont::fsx::LockedFile;

json::value DaemonInfo::to_json() const {
  json::object out;
  out["version"] = version.to_string();
  out["pid"] = pid;
  out["port"] = port;
  return out;
}

static std::int32_t decode_int(const json::value& value, const std::vector<json::PathElement>& path,
                               std::string_view key) {
  auto at = path;
  at.emplace_back(std::string(key));
  if (!json::is_number(value)) throw json::DecodeError(std::string(json::kIntExpectedNumber), at);
  if (value.is_int64() && value.get_int64() >= INT32_MIN && value.get_int64() <= INT32_MAX)
    return static_cast<std::int32_t>(value.get_int64());
  if (value.is_double() && value.get_double() == std::trunc(value.get_double()) &&
      value.get_double() >= INT32_MIN && value.get_double() <= INT32_MAX)
    return static_cast<std::int32_t>(value.get_double());
  throw json::DecodeError(std::string(json::kIntOverflow), at);
}

DaemonInfo DaemonInfo::from_json(const json::value& value, const std::vector<json::PathElement>& path) {
  const auto* object = value.if_object();
  if (!object) throw json::DecodeError("Expected object for DaemonInfo", path);
  std::string version_text = "0.0.0";
  if (const auto* v = object->if_contains("version"); v && !v->is_null()) {
    if (!v->is_string()) throw json::DecodeError("Expected string for 'version' field", path);
    version_text = std::string(v->get_string());
  }
  DaemonInfo info;
  try {
    info.version = internal::buildinfo::Version::parse(version_text);
  } catch (const std::exception& e) {
    throw json::DecodeError("Invalid version string in 'version' field: " + platform::error_text(e), path);
  }
  const auto* pid = object->if_contains("pid");
  if (!pid) throw json::DecodeError("Missing field 'pid' in DaemonInfo", path);
  info.pid = decode_int(*pid, path, "pid");
  const auto* port = object->if_contains("port");
  if (!port) throw json::DecodeError("Missing field 'port' in DaemonInfo", path);
  info.port = decode_int(*port, path, "port");
  return info;
}

std::string tarnwick_daemon_info_path(std::string_view home) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(home),
                                             "tarnwick", "daemon.json");
}

namespace {

constexpr const char* kDaemonFile = "daemon.json";

// The daemon's folder of `home`, or the folder `below` it; refusals raised as DaemonFolderRefused.
platform::Task<trelmont::fsx::PrivateFolder> walk_daemon_folder(std::string home,
                                                                std::vector<std::string> below, bool create) {
  std::exception_ptr failed;
  try {
    co_return co_await platform::run_blocking(
        [&] { return trelmont::fsx::open_product_folder(home, "tarnwick", below, create); });
  } catch (const trelmont::fsx::RefusedEntry& refused) {
    failed = std::make_exception_ptr(DaemonFolderRefused(home, refused));
  }
  std::rethrow_exception(failed);
}

}  // namespace

platform::Task<trelmont::fsx::PrivateFolder> daemon_folder(std::string home, bool create) {
  co_return co_await walk_daemon_folder(std::move(home), {}, create);
}

platform::Task<void> check_daemon_folder(std::string home) {
  // The daemon's folder with its daemon.json, and its conversations' folder (conversation::Manager walks
  // that one the same way). Made at start when missing.
  for (const std::vector<std::string>& below :
       {std::vector<std::string>{}, std::vector<std::string>{"conversations"}}) {
    std::exception_ptr failed;
    try {
      auto folder = co_await walk_daemon_folder(home, below, false);
      if (below.empty())
        co_await platform::run_blocking([&] { (void)folder.open_record(kDaemonFile, O_RDONLY); });
    } catch (const trelmont::fsx::RefusedEntry& refused) {
      failed = std::make_exception_ptr(DaemonFolderRefused(home, refused));
    } catch (const platform::OsError& e) {
      if (e.code() != ENOENT) throw;
    }
    if (failed) std::rethrow_exception(failed);
  }
}

namespace {

// What the file shows now: its lock owner (none: nobody else holds it) and, when it parses, its JSON; else
// its bytes and why they do not parse.
struct Looked {
  std::optional<std::int32_t> owner;
  std::optional<json::value> record;
  std::string bytes;
  std::string fault;
};

platform::Task<Looked> look(const trelmont::fsx::PrivateFolder& folder) {
  auto file = co_await platform::run_blocking([&] { return folder.open_record(kDaemonFile, O_RDONLY); });
  Looked out;
  out.owner = trelmont::fsx::get_lock_owner(file);
  if (!out.owner) co_return out;
  // Through the descriptor that was checked (a regular file, opened without blocking), within the bound of
  // its kind: a larger one is refused with its name.
  auto bytes = co_await platform::run_blocking([&] {
    return trelmont::fsx::read_descriptor(file.fd(), folder.full(kDaemonFile),
                                          trelmont::fsx::bounds::kSessionRecordBytes);
  });
  // Not written yet (empty), half written or not JSON: no record, read again later. Its text as text allows:
  // a byte that is not UTF-8 inside a member stands as U+FFFD and the record still names its holder.
  if (!bytes.empty()) {
    try {
      out.record = json::parse(trelmont::fsx::as_text(bytes));
    } catch (const json::ParseError& e) {
      out.record.reset();
      out.fault = e.text();
    }
  }
  out.bytes = std::move(bytes);
  co_return out;
}

// How many looks in a row (500 ms apart) the holder's record may show the same bytes that do not parse
// before they are taken as its record: a writer's replace ends within moments, a file that stays so is
// no record at all, and waiting on for it would say nothing for the whole wait.
constexpr int kUnparsedLooks = 4;

// The holder's record once it names the holder; none when the lock came free meanwhile. A record that keeps
// bytes that do not parse is refused in one line naming the file.
platform::Task<std::optional<DaemonInfo>> holder_record(const trelmont::fsx::PrivateFolder& folder) {
  std::string unparsed;
  int same = 0;
  for (;;) {
    auto looked = co_await look(folder);
    if (!looked.owner) co_return std::nullopt;
    if (looked.record) {
      auto info = DaemonInfo::from_json(*looked.record);
      if (info.pid == *looked.owner) co_return info;
    }
    if (looked.record || looked.bytes.empty()) {
      same = 0;
    } else if (looked.bytes == unparsed) {
      if (++same >= kUnparsedLooks)
        throw UnreadableDaemonRecord(folder.full(kDaemonFile) + " of the running daemon (pid " +
                                     std::to_string(*looked.owner) +
                                     ") is no daemon record: " + looked.fault);
    } else {
      unparsed = std::move(looked.bytes);
      same = 1;
    }
    co_await platform::sleep_ms(500);
  }
}

// holder_record, for at most `record_wait_ms`: past it a platform::Failure says so.
platform::Task<std::optional<DaemonInfo>> holder_within(const trelmont::fsx::PrivateFolder& folder,
                                                        std::int64_t record_wait_ms) {
  try {
    co_return co_await platform::with_timeout<std::optional<DaemonInfo>>(
        record_wait_ms,
        [&]() -> platform::Task<std::optional<DaemonInfo>> { co_return co_await holder_record(folder); });
  } catch (const platform::TimeoutError&) {
    throw platform::Failure("the process holding " + folder.full(kDaemonFile) +
                            " has not written its record (pid, port) within " +
                            std::to_string(record_wait_ms) + " ms");
  }
}

}  // namespace

platform::Task<LockOutcome> acquire_lock(trelmont::fsx::PrivateFolder folder, std::int64_t record_wait_ms) {
  for (;;) {
    bool busy = false;
    try {
      co_return LockAcquired{
          co_await LockedFile::acquire_beneath(folder, kDaemonFile, {.wait_ms = 0, .mode = 0644})};
    } catch (const trelmont::fsx::LockBusy&) {
      busy = true;  // another process holds it: read its record below
    }
    (void)busy;
    std::optional<DaemonInfo> holder = co_await holder_within(folder, record_wait_ms);
    // The holder let go before its record was read: try to take the lock again.
    if (holder) co_return LockHeld{*holder};
  }
}

platform::Task<void> record_daemon(LockedFile& file, const DaemonInfo& info) {
  co_await file.replace(json::write(info.to_json()));
}

platform::Task<void> clear_daemon_record(LockedFile& file) { co_await file.truncate(0); }

platform::Task<std::optional<DaemonInfo>> running_daemon(std::string home, std::int64_t record_wait_ms) {
  std::optional<trelmont::fsx::PrivateFolder> folder;
  std::optional<std::optional<DaemonInfo>> holder;
  std::exception_ptr failure = co_await platform::failure_of(daemon_folder(std::move(home), false), folder);
  if (!failure) failure = co_await platform::failure_of(holder_within(*folder, record_wait_ms), holder);
  if (platform::failure_is_errno(failure, ENOENT)) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return *holder;
}

platform::Task<std::optional<DaemonHolder>> daemon_lock_holder(std::string home) {
  std::optional<trelmont::fsx::PrivateFolder> folder;
  std::optional<std::optional<std::int32_t>> owner;
  std::exception_ptr failure = co_await platform::failure_of(daemon_folder(std::move(home), false), folder);
  if (!failure)
    failure = co_await platform::failure_of(
        platform::run_blocking(
            [&] { return trelmont::fsx::get_lock_owner(folder->open_record(kDaemonFile, O_RDONLY)); }),
        owner);
  if (platform::failure_is_errno(failure, ENOENT)) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  if (!*owner) co_return std::nullopt;
  DaemonHolder out;
  out.pid = **owner;
  // The record, as far as it can be read: a file past its bound or bytes that do not parse leave the holder
  // known by the lock alone.
  std::optional<Looked> looked;
  if (auto unread = co_await platform::failure_of(look(*folder), looked)) {
    if (platform::is_cancellation(unread)) std::rethrow_exception(unread);
    out.fault = platform::error_text(unread);
  } else if (!looked->owner) {
    co_return std::nullopt;  // it let go meanwhile
  } else if (looked->record) {
    try {
      auto info = DaemonInfo::from_json(*looked->record);
      if (info.pid == out.pid)
        out.info = info;
      else
        out.fault = "it names pid " + std::to_string(info.pid);
    } catch (const json::DecodeError& e) {
      out.fault = e.text();
    }
  } else {
    out.fault = looked->bytes.empty() ? "it is empty" : looked->fault;
  }
  co_return out;
}

platform::Task<bool> request_shutdown(std::int32_t pid, std::int32_t port) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/shutdown";
  std::optional<int> status;
  if (auto failure = co_await platform::failure_of(
          platform::with_timeout<int>(10000,
                                      [&]() -> platform::Task<int> {
                                        auto answer =
                                            co_await internal::httpx::post_json(url, json::object{});
                                        co_return answer.response.status();
                                      }),
          status)) {
    co_await logger().error("Failed to send shutdown request to daemon (pid=" + std::to_string(pid) +
                            "): " + platform::error_text(failure));
    co_return false;
  }
  co_return *status >= 200 && *status <= 299;
}

platform::Task<std::optional<LockedFile>> lock_daemon_file(std::string home,
                                                           internal::buildinfo::Version running) {
  auto folder = co_await daemon_folder(home, true);
  std::optional<LockOutcome> first;
  try {
    first = co_await acquire_lock(folder);
  } catch (const trelmont::fsx::RefusedEntry& refused) {
    throw DaemonFolderRefused(home, refused);  // daemon.json there is no regular file
  }
  if (auto* acquired = std::get_if<LockAcquired>(&*first)) co_return std::move(acquired->file);
  auto holder = std::get<LockHeld>(*first).info;
  if (holder.version >= running) {
    co_await logger().info("Another daemon version " + holder.version.to_string() +
                           " is already running. Exiting.");
    co_return std::nullopt;
  }
  co_await logger().info("Detected older daemon version " + holder.version.to_string() +
                         ". Requesting shutdown...");
  if (co_await request_shutdown(holder.pid, holder.port)) {
    co_await logger().info("Shutdown request sent successfully.");
  } else {
    co_await logger().error("Failed to send shutdown request to older daemon.");
    // The pid was the lock's owner when its record was read (acquire_lock checks it).
    if (::kill(holder.pid, SIGKILL) != 0) {
      auto code = errno;
      co_await logger().error("Failed to kill older daemon (pid=" + std::to_string(holder.pid) +
                              "): " + trelmont::errno_::Errno(code).text());
      co_return std::nullopt;
    }
    co_await logger().info("Forcefully terminated older daemon.");
  }
  std::optional<LockedFile> result;
  bool timed_out = false;
  try {
    co_await platform::with_timeout_void(kDaemonLockWaitMs, [&]() -> platform::Task<void> {
      for (;;) {
        auto outcome = co_await acquire_lock(folder);
        if (auto* acquired = std::get_if<LockAcquired>(&outcome)) {
          result = std::move(acquired->file);
          co_return;
        }
        // A third daemon took the lock meanwhile: it runs instead of this one.
        if (std::get<LockHeld>(outcome).info.pid != holder.pid) co_return;
        co_await platform::sleep_ms(500);
      }
    });
  } catch (const platform::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    co_await logger().error("Timeout waiting for older daemon to release lock.");
    co_return std::nullopt;
  }
  co_return result;
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
