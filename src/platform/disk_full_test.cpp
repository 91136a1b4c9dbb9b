/*
 * Runs is_disk_full over a table of captured exceptions, covering both accepted error types, near
 * misses and a null pointer.
 */
#include "platform/disk_full.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "platform/error.hpp"

namespace {

TEST(DiskFull, TellsAFullFileSystemFromOtherFailures) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool full;
  };
  // The future_category row carries ENOSPC's number yet expects false, because the category counts
  // too; the Failure row shows that message text alone is not matched.
  const Case cases[] = {
      {"no space", std::make_exception_ptr(platform::OsError(ENOSPC, "write")), true},
      {"quota", std::make_exception_ptr(platform::OsError(EDQUOT, "write", "/x")), true},
      {"io", std::make_exception_ptr(platform::OsError(EIO, "write")), false},
      {"system error", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())), true},
      {"other category", std::make_exception_ptr(std::system_error(ENOSPC, std::future_category())), false},
      {"failure text", std::make_exception_ptr(platform::Failure("write: No space left on device")), false},
      {"none", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_disk_full(c.failure), c.full) << c.name;
}

}  // namespace
