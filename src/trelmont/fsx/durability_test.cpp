// The record class of atomic writes and the durability barrier that flushes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/error.hpp"
#include "support/interrupted.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/file.hpp"

namespace fsx = trelmont::fsx;
using platform::block_on;

namespace {

// The names of files opened in one directory, as inotify reports them (the barrier opens each target by its
// name to flush it; a write only ever opens its temporary).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The names opened since the last call ("." for the directory itself).
  std::multiset<std::string> opened() {
    std::multiset<std::string> names;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = testsupport::again_on_eintr([&] { return ::read(fd_, buffer, sizeof buffer); });
      if (n <= 0) return names;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        names.insert(event->len ? std::string(event->name) : std::string("."));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

bool is_temporary(const std::string& name) { return name.starts_with('.') && name.ends_with(".tmp"); }

std::multiset<std::string> without_temporaries(const std::multiset<std::string>& names) {
  std::multiset<std::string> out;
  for (const auto& n : names)
    if (!is_temporary(n)) out.insert(n);
  return out;
}

TEST(DurabilityBarrier, FlushesEachFileWrittenSinceTheLastOneOnceAndItsDirectory) {
  testsupport::TempDir dir;
  block_on(fsx::durability_barrier());
  OpenWatch watch(dir.path());

  block_on(fsx::write_record(dir.file("a.json"), "1"));
  block_on(fsx::write_record(dir.file("a.json"), "2"));
  block_on(fsx::write_record(dir.file("b.json"), "3"));
  block_on(fsx::write_record(dir.file("gone.json"), "4"));
  std::filesystem::remove(dir.file("gone.json"));
  // The directory is listed once by the first write, for stale temporaries; nothing else is opened.
  EXPECT_EQ(without_temporaries(watch.opened()), (std::multiset<std::string>{"."}));
  EXPECT_EQ(fsx::pending_record_files(), 3u);

  block_on(fsx::durability_barrier());  // a removed file is no failure
  EXPECT_EQ(watch.opened(), (std::multiset<std::string>{".", "a.json", "b.json"}));
  EXPECT_EQ(fsx::pending_record_files(), 0u);

  block_on(fsx::durability_barrier());
  EXPECT_TRUE(watch.opened().empty());
  EXPECT_EQ(testsupport::read_file(dir.file("a.json")), "2");

  // A barrier requested in the background does the same; an awaited one waits for it.
  block_on(fsx::write_record(dir.file("c.json"), "5"));
  watch.opened();
  fsx::request_durability_barrier();
  block_on(fsx::durability_barrier());
  EXPECT_EQ(fsx::pending_record_files(), 0u);
  EXPECT_EQ(watch.opened(), (std::multiset<std::string>{".", "c.json"}));

  // Synced writes flush as they go and leave nothing for the barrier.
  block_on(fsx::write_atomic(dir.file("config.json"), "{}"));
  EXPECT_EQ(fsx::pending_record_files(), 0u);
}

// A file whose directory was removed since its write, and a file put where that directory was, leave
// nothing to flush: the barrier does not fail on them.
TEST(DurabilityBarrier, ADirectoryReplacedByAFileIsNoFailure) {
  testsupport::TempDir dir;
  block_on(fsx::durability_barrier());
  std::filesystem::create_directory(dir.file("run"));
  block_on(fsx::write_record(dir.file("run/meta.json"), "1"));
  std::filesystem::remove_all(dir.file("run"));
  testsupport::write_file(dir.file("run"), "");
  fsx::request_durability_barrier();
  EXPECT_NO_THROW(block_on(fsx::durability_barrier()));
  EXPECT_EQ(fsx::pending_record_files(), 0u);
}

TEST(DurabilityBarrier, RecordWritesKeepTheReplaceRules) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("narrow.json"), "old", 0600);
  testsupport::write_file(dir.file("real.json"), "old", 0644);
  std::filesystem::create_symlink("real.json", dir.file("link.json"));
  block_on(fsx::write_record(dir.file("new.json"), "n"));
  block_on(fsx::write_record(dir.file("narrow.json"), "w"));
  block_on(fsx::write_record(dir.file("link.json"), "l"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("narrow.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.json")));
  EXPECT_EQ(testsupport::read_file(dir.file("real.json")), "l");
  EXPECT_EQ(testsupport::read_file(dir.file("new.json")), "n");
  EXPECT_THROW(block_on(fsx::write_record(dir.file("missing/x.json"), "x")), platform::OsError);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"link.json", "narrow.json", "new.json", "real.json"}));
  block_on(fsx::durability_barrier());
}

// A record written beneath a directory descriptor is replaced there and flushed through descriptors: the
// barrier opens nothing by a name, also once the folder's path leads elsewhere; a link at the entry is
// never written through.
TEST(DurabilityBarrier, ARecordWrittenBeneathADescriptorIsFlushedWithoutAPath) {
  block_on(fsx::durability_barrier());
  testsupport::TempDir root;
  std::filesystem::create_directory(root.file("store"));
  std::filesystem::create_directory(root.file("elsewhere"));
  testsupport::write_file(root.file("store/r.json"), "old", 0600);
  fsx::File dir(::open(root.file("store").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.is_open());
  auto write = [&](const std::string& name, const std::string& bytes) {
    fsx::write_record_streamed_at(
        dir.fd(), name, [&](const fsx::ContentSink& sink) { sink(bytes); }, 0644, root.file("store/" + name));
  };
  write("r.json", "new");
  write("fresh.json", "f");
  EXPECT_GE(fsx::pending_record_files(), 2U);
  // The folder moves away and its old path leads to another one.
  std::filesystem::rename(root.file("store"), root.file("moved"));
  std::filesystem::create_directory_symlink(root.file("elsewhere"), root.file("store"));
  OpenWatch moved(root.file("moved")), elsewhere(root.file("elsewhere"));
  block_on(fsx::durability_barrier());
  EXPECT_EQ(fsx::pending_record_files(), 0U);
  EXPECT_EQ(without_temporaries(moved.opened()), std::multiset<std::string>{});
  EXPECT_EQ(elsewhere.opened(), std::multiset<std::string>{});
  EXPECT_EQ(testsupport::read_file(root.file("moved/r.json")), "new");
  EXPECT_EQ(testsupport::read_file(root.file("moved/fresh.json")), "f");
  struct stat st{};
  ASSERT_EQ(::stat(root.file("moved/r.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);  // the replaced file's bits kept
  std::filesystem::create_symlink(root.file("elsewhere/target"), root.file("moved/link.json"));
  EXPECT_EQ(testsupport::code_of<platform::OsError>([&] { write("link.json", "x"); }), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(root.file("elsewhere/target")));
}

// Run as a child by the test below: record writes, then an ordinary exit.
TEST(DurabilityBarrierChild, Exiting) {
  const char* dir = std::getenv("TW_DURABILITY_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of ACleanExitFlushesWhatIsPending";
  block_on(fsx::durability_barrier());
  block_on(fsx::write_record(std::string(dir) + "/a.json", "a"));
  block_on(fsx::write_record(std::string(dir) + "/b.json", "b"));
}

TEST(DurabilityBarrier, ACleanExitFlushesWhatIsPending) {
  testsupport::TempDir dir;
  OpenWatch watch(dir.path());
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::RunOptions options;
  options.env = {{"TW_DURABILITY_DIR", dir.path()}, {"CI", std::nullopt}};
  auto r = testsupport::run({self, "--gtest_filter=DurabilityBarrierChild.Exiting"}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(without_temporaries(watch.opened()), (std::multiset<std::string>{".", ".", "a.json", "b.json"}));
}

}  // namespace
