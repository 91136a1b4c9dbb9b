#pragma once
// Operations whose failure the caller passes over: their answer, or a fallback when they fail. A cancel is
// no failure of the operation and always passes through, so that a cancelled task stops.
//
//   bool present = co_await value_or_on_failure(false, [&] { return trelmont::fsx::exists(path); });

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"

namespace job {

// The value of the task `operation()` gives, or `fallback` when it fails.
template <class T, class Operation>
platform::Task<T> value_or_on_failure(T fallback, Operation operation) {
  try {
    co_return co_await operation();
  } catch (const platform::CancelledError&) {
    throw;
  } catch (...) {
    co_return fallback;
  }
}

// Whether the task `operation()` gives completed; false when it failed.
template <class Operation>
platform::Task<bool> completes(Operation operation) {
  try {
    co_await operation();
    co_return true;
  } catch (const platform::CancelledError&) {
    throw;
  } catch (...) {
    co_return false;
  }
}

// make_directory(path) with its parents, an existing directory being no failure; whether it completed.
inline platform::Task<bool> make_directory_quietly(std::string path) {
  co_return co_await completes([&] { return trelmont::fsx::make_home_aware_directory(std::move(path)); });
}

// The bytes written to the file at `path` (mode 0644 when it is created); whether it completed.
inline platform::Task<bool> write_file_quietly(std::string path, std::string bytes) {
  co_return co_await completes(
      [&] { return trelmont::fsx::write_bytes_to_file(std::move(path), std::move(bytes), 0644); });
}

// The same two beneath `root` (trelmont::fsx::Beneath), `relative` a normalised name below it: a run's
// workspace may be a project checkout, and a folder or file on the way that leads out of it (a link a
// clone carries) is never followed, so nothing is made or written outside the workspace.
inline platform::Task<bool> make_directory_beneath_quietly(std::string root, std::string relative) {
  co_return co_await completes([&] {
    return platform::run_blocking_void([&] { trelmont::fsx::Beneath(root).make_directories(relative); });
  });
}
inline platform::Task<bool> write_file_beneath_quietly(std::string root, std::string relative,
                                                       std::string bytes) {
  co_return co_await completes([&] {
    return platform::run_blocking_void(
        [&] { trelmont::fsx::Beneath(root).write_file(relative, bytes, 0644, {}); });
  });
}

// The text of the regular file `path` (absolute and normalised) as text allows (trelmont::fsx::as_text),
// opened beneath `root` at the moment it is read (trelmont::fsx::read_regular_beneath, at most `bound`
// bytes, the bound of its kind), so no link swapped in after an earlier check leads out; none when it is
// missing, leads out, is not a regular file (said in one warning line) or is larger (said too). Blocking.
inline std::optional<std::string> read_text_beneath_quietly(const std::string& root, const std::string& path,
                                                            std::uint64_t bound) {
  try {
    return trelmont::fsx::as_text(trelmont::fsx::read_regular_beneath(root, path, bound));
  } catch (const std::exception& e) {
    trelmont::fsx::bounds::warn_if_refused(path, e);
    return std::nullopt;
  }
}

// The text of the record file at `path` (trelmont::fsx::read_record_file within `bound`, the bound of its
// kind); none when it is absent or cannot be read.
inline platform::Task<std::optional<std::string>> read_record_file_quietly(std::string path,
                                                                           std::uint64_t bound) {
  if (!co_await trelmont::fsx::exists_quietly(path)) co_return std::nullopt;
  auto bytes = co_await value_or_on_failure(std::optional<std::string>(),
                                            [&] { return trelmont::fsx::read_record_file(path, bound); });
  if (bytes) bytes = trelmont::fsx::as_text(std::move(*bytes));
  co_return bytes;
}

}  // namespace job
