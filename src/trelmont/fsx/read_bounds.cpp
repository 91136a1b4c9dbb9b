#include "trelmont/fsx/read_bounds.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/error.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace trelmont::fsx::bounds {

std::optional<std::string> refusal_reason(const std::exception& error, std::uint64_t bound) {
  const auto* os = dynamic_cast<const platform::OsError*>(&error);
  if (os == nullptr) return std::nullopt;
  if (os->code() == EFBIG) return "larger than " + std::to_string(bound) + " bytes";
  if (os->code() == EISDIR || (os->code() == EINVAL && os->operation() == "read (not a regular file)") ||
      os->code() == ENXIO || os->code() == ENODEV)
    return std::string("not a regular file");
  return std::nullopt;
}

std::string read_failure_text(const std::exception& error, std::uint64_t bound) {
  if (auto reason = refusal_reason(error, bound)) return *reason;
  return platform::error_text(error);
}

platform::OsError not_regular(const std::string& path, bool directory) {
  if (directory) return {EISDIR, "read", path};
  return {EINVAL, "read (not a regular file)", path};
}

platform::OsError larger_than(const std::string& path, std::uint64_t bound) {
  return {EFBIG, "read (larger than " + std::to_string(bound) + " bytes)", path};
}

std::string read_failure_text(const std::exception& error, const std::string& path, std::uint64_t bound) {
  if (auto reason = refusal_reason(error, bound)) return "'" + path + "' is " + *reason;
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
  std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace

bool first_refusal_of(const std::string& path) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard lock(mutex);
  return said.insert(path).second;
}

void warn_passed_over(const std::string& path, const std::exception& error, std::uint64_t bound) {
  warn("warning: " + read_failure_text(error, path, bound) + "; it is passed over\n");
}

void warn_passed_over(const std::string& path, std::string_view reason) {
  warn("warning: '" + path + "' is " + std::string(reason) + "; it is passed over\n");
}

void warn_if_refused(const std::string& path, const std::exception& error, std::uint64_t bound) {
  if (refusal_reason(error, bound) || dynamic_cast<const RefusedEntry*>(&error) != nullptr)
    warn_passed_over(path, error, bound);
}

platform::Task<std::optional<std::string>> read_optional_file(std::string path, std::uint64_t bound) {
  try {
    co_return co_await read_record_file(path, bound);
  } catch (const platform::OsError& e) {
    if (e.code() == ENOENT) co_return std::nullopt;
    if (!refusal_reason(e, bound)) throw;
    warn_passed_over(path, e, bound);
  }
  co_return std::nullopt;
}

platform::Task<std::optional<std::string>> read_optional_entry(DirectoryEntry entry, std::uint64_t bound) {
  if (entry.kind == FileKind::Regular) co_return co_await read_optional_file(std::move(entry.path), bound);
  warn_passed_over(entry.path, "not a regular file");
  co_return std::nullopt;
}

}  // namespace trelmont::fsx::bounds
