/*
 * Exercises rename and truncate on real files in a temporary directory made anew for each test,
 * reading contents back and comparing the error codes of failing calls.
 */
#include "trelmont/fsx/rename.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/loop/async.hpp"
#include "support/run.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/fsx/file.hpp"

namespace {

using testsupport::read_file;
using testsupport::write_file;

template <class F>
int errno_of(F&& fn) {
  return testsupport::code_of<trelmont::errno_::Errno>(fn);
}

class FsxRenameTruncateTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

TEST_F(FsxRenameTruncateTest, RenameReplacesTheDestination) {
  write_file(dir_.file("from"), "new");
  write_file(dir_.file("to"), "old");
  trelmont::fsx::rename(dir_.file("from"), dir_.file("to"));
  EXPECT_EQ(read_file(dir_.file("to")), "new");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("from")));
  // The first rename consumed the source, so repeating it finds nothing to move.
  EXPECT_EQ(errno_of([&] { trelmont::fsx::rename(dir_.file("from"), dir_.file("to")); }), ENOENT);
  std::filesystem::create_directories(dir_.file("full/x"));
  // rename(2) does not let a plain file replace a directory.
  EXPECT_EQ(errno_of([&] { trelmont::fsx::rename(dir_.file("to"), dir_.file("full")); }), EISDIR);
}

TEST_F(FsxRenameTruncateTest, TruncateNeedsAFileOpenForWriting) {
  write_file(dir_.file("f"), "0123456789");
  auto rw = platform::block_on(trelmont::fsx::File::open(dir_.file("f"), {.read = true, .write = true}));
  trelmont::fsx::truncate(rw, 4);
  EXPECT_EQ(read_file(dir_.file("f")), "0123");
  // Growing from 4 to 6 bytes pads with two zero bytes; the explicit length below keeps them in
  // the expected string.
  trelmont::fsx::truncate(rw, 6);
  EXPECT_EQ(read_file(dir_.file("f")), std::string("0123\0\0", 6));

  auto ro = platform::block_on(trelmont::fsx::File::open(dir_.file("f")));
  int err = errno_of([&] { trelmont::fsx::truncate(ro, 0); });
  // POSIX allows either code for a descriptor not open for writing.
  EXPECT_TRUE(err == EINVAL || err == EBADF) << err;
}

}  // namespace
