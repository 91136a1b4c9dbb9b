#include "trelmont/fsx/read_bounds.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/error.hpp"
#include "platform/text/shown.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace trelmont::fsx::bounds {

namespace {

int code_of(ReadRefused::Kind kind) {
  switch (kind) {
    case ReadRefused::Kind::Directory:
      return EISDIR;
    case ReadRefused::Kind::TooLarge:
      return EFBIG;
    case ReadRefused::Kind::NotRegular:
      break;
  }
  return EINVAL;
}

std::string operation_of(ReadRefused::Kind kind, std::uint64_t bound) {
  switch (kind) {
    case ReadRefused::Kind::Directory:
      return "read";
    case ReadRefused::Kind::TooLarge:
      return "read (larger than " + std::to_string(bound) + " bytes)";
    case ReadRefused::Kind::NotRegular:
      break;
  }
  return "read (not a regular file)";
}

}  // namespace

ReadRefused::ReadRefused(Kind kind, const std::string& path, std::uint64_t bound)
    : platform::OsError(code_of(kind), operation_of(kind, bound), path), kind_(kind), bound_(bound) {}

std::string ReadRefused::reason() const {
  if (kind_ == Kind::TooLarge) return "larger than " + std::to_string(bound_) + " bytes";
  return "not a regular file";
}

ReadRefused not_regular(const std::string& path, bool directory) {
  return {directory ? ReadRefused::Kind::Directory : ReadRefused::Kind::NotRegular, path, 0};
}

ReadRefused larger_than(const std::string& path, std::uint64_t bound) {
  return {ReadRefused::Kind::TooLarge, path, bound};
}

std::optional<std::string> refusal_reason(const std::exception& error) {
  if (const auto* refused = dynamic_cast<const ReadRefused*>(&error)) return refused->reason();
  const auto* os = dynamic_cast<const platform::OsError*>(&error);
  if (os != nullptr && (os->code() == EISDIR || os->code() == ENXIO || os->code() == ENODEV))
    return std::string("not a regular file");
  return std::nullopt;
}

std::string read_failure_text(const std::exception& error) {
  if (auto reason = refusal_reason(error)) return *reason;
  return platform::error_text(error);
}

std::string read_failure_text(const std::exception& error, const std::string& path) {
  if (auto reason = refusal_reason(error)) return "'" + path + "' is " + *reason;
  return platform::error_text(error);  // a RefusedEntry's says "<path> is left alone: <why>"
}

namespace {
// Once per line and process: a file read again and again (a run's log on every view of the run) is said
// once, not at every read.
void warn(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mutex);
    if (!said.insert(line).second) return;
  }
  platform::terminal::say(stderr, line);
}
// Whether `path` is passed over for the first time in this process (a set of its own: first_refusal_of's
// callers say their refusals in words of their own).
bool first_passed_over(const std::string& path) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard lock(mutex);
  return said.insert(path).second;
}
}  // namespace

bool first_refusal_of(const std::string& path) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard lock(mutex);
  return said.insert(path).second;
}

// A file is named once per process, by the first reader that refused it: a project's .gitignore read as the
// walk's rules (1 MiB) and again as a file a search reads (64 MiB) is one file passed over, not two.
void warn_passed_over(const std::string& path, const std::exception& error) {
  if (first_passed_over(path)) warn("warning: " + read_failure_text(error, path) + "; it is passed over\n");
}

void warn_passed_over(const std::string& path, std::string_view reason) {
  if (first_passed_over(path))
    warn("warning: '" + path + "' is " + std::string(reason) + "; it is passed over\n");
}

void warn_if_refused(const std::string& path, const std::exception& error) {
  if (refusal_reason(error) || dynamic_cast<const RefusedEntry*>(&error) != nullptr)
    warn_passed_over(path, error);
}

platform::Task<std::optional<std::string>> read_optional_file(std::string path, std::uint64_t bound) {
  try {
    co_return co_await read_record_file(path, bound);
  } catch (const RefusedEntry& e) {
    // A file of the home's state folder the door left alone (another user's, or one others may write).
    warn_passed_over(path, e);
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT) co_return std::nullopt;
    if (!refusal_reason(e)) throw;
    warn_passed_over(path, e);
  }
  co_return std::nullopt;
}

platform::Task<std::optional<std::string>> read_optional_entry(DirectoryEntry entry, std::uint64_t bound) {
  if (entry.kind == FileKind::Regular) co_return co_await read_optional_file(std::move(entry.path), bound);
  warn_passed_over(entry.path, "not a regular file");
  co_return std::nullopt;
}

}  // namespace trelmont::fsx::bounds
