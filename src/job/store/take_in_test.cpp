// The read of one run that decides whether it is executed (SystemStore::take_in_run): what the run's file
// holds under the store lock, never what an earlier look at the file left in the map.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "job/store/store.hpp"
#include "job/store/test_records.hpp"
#include "platform/loop/async.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;

// Rewrites `path` in place with `text` (as long as what it holds) and gives it back its modification
// time: the file keeps its device, inode, size and time, as a replace does that gets the inode number
// of the file it replaced (freed once that was gone) within one tick of the file system's clock.
void rewrite_keeping_stamp(const std::string& path, const std::string& text) {
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(static_cast<std::size_t>(before.st_size), text.size());
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// Another process started the run after this one looked at its file; the file's stamp stayed the same.
// The read that decides takes the started record in, never the Pending copy of the earlier look.
TEST(TakeInRun, TheDecidingReadTakesTheFileNotAnEarlierLookAtIt) {
  testsupport::TempDir dir;
  job::SystemStore other(dir.file("jobs"));
  job::JobRun run = storetest::run("r1");
  run.status = job::RunStatus::Pending;
  block_on(other.save_run(run));

  job::SystemStore here(dir.file("jobs"));
  block_on(here.load());
  block_on(here.take_in_changes());  // this process's look at the file
  ASSERT_EQ(here.get_run("r1")->status, job::RunStatus::Pending);

  const std::string meta = here.run_meta_file("r1");
  std::string text = testsupport::read_file(meta);
  const std::string pending = "\"status\":\"Pending\"";
  const auto at = text.find(pending);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, pending.size(), "\"status\":\"Running\"");
  rewrite_keeping_stamp(meta, text);

  block_on(here.take_in_run("r1"));
  EXPECT_EQ(here.get_run("r1")->status, job::RunStatus::Running);
}

}  // namespace
