#include "trelmont/fsx/open.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/error.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/file.hpp"

namespace {

using testsupport::read_file;
using testsupport::write_file;
using trelmont::fsx::Links;

class FsxOpenTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

// What each kind of entry gives a non-blocking open in its folder: a FIFO opens at once (no writer is
// waited for), a link is followed or refused as asked, a folder is refused by the folder open only when it is
// no folder.
TEST_F(FsxOpenTest, OpensInAFolderWithoutBlockingAndAsAskedOfLinks) {
  write_file(dir_.file("file"), "bytes");
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("file", dir_.file("link"));
  trelmont::fsx::File folder(trelmont::fsx::open_directory(dir_.path()));
  ASSERT_TRUE(folder.is_open());

  struct Case {
    const char* name;
    Links links;
    int error;  // 0: opened
  };
  for (const Case& c :
       {Case{"file", Links::NoFollow, 0}, Case{"fifo", Links::NoFollow, 0}, Case{"link", Links::Follow, 0},
        Case{"link", Links::NoFollow, ELOOP}, Case{"missing", Links::Follow, ENOENT}}) {
    errno = 0;
    trelmont::fsx::File opened(trelmont::fsx::openat_nonblocking(folder.fd(), c.name, c.links));
    EXPECT_EQ(opened.is_open() ? 0 : errno, c.error) << c.name;
    if (opened.is_open()) EXPECT_TRUE(::fcntl(opened.fd(), F_GETFD) & FD_CLOEXEC) << c.name;
  }
  errno = 0;
  EXPECT_EQ(trelmont::fsx::open_directory_at(folder.fd(), "file"), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(FsxOpenTest, AppendsToALogFileAndCreatesAMissingOne) {
  write_file(dir_.file("log"), "first\n");
  for (const char* line : {"second\n", "third\n"}) {
    trelmont::fsx::File log(trelmont::fsx::open_for_append(dir_.file("log"), 0644));
    ASSERT_TRUE(log.is_open());
    ::lseek(log.fd(), 0, SEEK_SET);  // an append lands at the end whatever the position
    ASSERT_EQ(::write(log.fd(), line, std::char_traits<char>::length(line)),
              static_cast<ssize_t>(std::char_traits<char>::length(line)));
  }
  EXPECT_EQ(read_file(dir_.file("log")), "first\nsecond\nthird\n");
  trelmont::fsx::File made(trelmont::fsx::open_for_append(dir_.file("new.log"), 0600));
  EXPECT_TRUE(made.is_open());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.file("new.log")));
}

TEST_F(FsxOpenTest, ReadsThisProcesssOwnProcFilesWithinTheirBound) {
  const std::string cmdline = trelmont::fsx::read_own_proc_file("cmdline");
  EXPECT_NE(cmdline.find("test_trelmont"), std::string::npos);
  EXPECT_EQ(trelmont::fsx::read_own_proc_file("stat").rfind(std::to_string(::getpid()) + " (", 0), 0u);
  EXPECT_THROW(trelmont::fsx::read_own_proc_file("cmdline", 4), platform::OsError);
}

}  // namespace
