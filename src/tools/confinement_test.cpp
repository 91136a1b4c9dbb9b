// Every file tool refuses a symbolic link inside the workspace that leads to a file outside it, and leaves
// that file as it was, also while the link is swapped in and out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/pace.hpp"
#include "support/run.hpp"
#include "tools/apply_patch/apply_patch.hpp"
#include "tools/list_files/list_files.hpp"
#include "tools/patch_edit/patch_edit.hpp"
#include "tools/read_file/read_file.hpp"
#include "tools/test_support.hpp"
#include "tools/write_to_file/write_to_file.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::failure_of;
namespace json = platform::json;

TEST(Confinement, ALinkToAFileOutsideIsRefusedByEveryFileTool) {
  testsupport::TempDir ws, outside;
  testsupport::write_file(outside.file("secret.txt"), "secret\n");
  fs::create_symlink(outside.file("secret.txt"), ws.file("leak.txt"));
  fs::create_symlink(outside.path(), ws.file("leak-dir"));
  file::Manager manager(ws.path());
  const std::string update =
      R"(*** Begin Patch\n*** Update File: leak.txt\n@@\n-secret\n+changed\n*** End Patch)";

  EXPECT_EQ(failure_of(call(read_file::create(manager), R"({"path":"leak.txt"})")),
            "Error reading file: Path must stay inside the current workspace");
  EXPECT_NE(failure_of(call(list_files::create(manager), R"({"path":"leak-dir"})"))
                .find("Path must stay inside the current workspace"),
            std::string::npos);
  EXPECT_EQ(failure_of(call(write_to_file::create(ws.path()), R"({"path":"leak.txt","content":"x"})")),
            "Path must stay inside the current workspace: leak.txt");
  EXPECT_EQ(failure_of(call(apply_patch::create(ws.path()), R"({"patch":")" + update + R"("})")),
            "Failed to apply patch: Patch path must stay inside the current workspace: leak.txt");
  EXPECT_EQ(
      failure_of(call(patch_edit::create(ws.path()), R"({"patch":")" + update + R"(","mode":"apply"})")),
      "Failed to apply patch: Patch path must stay inside the current workspace: leak.txt");
  EXPECT_EQ(failure_of(call(apply_patch::create(ws.path()),
                            R"({"patch":"*** Begin Patch\n*** Delete File: leak.txt\n*** End Patch"})")),
            "Failed to apply patch: Patch path must stay inside the current workspace: leak.txt");

  EXPECT_EQ(testsupport::read_file(outside.file("secret.txt")), "secret\n");
  EXPECT_TRUE(fs::is_symlink(ws.file("leak.txt")));
}

// A FIFO in the workspace is refused at once by every file tool that would open it, with or without a
// process at its other end. Should a tool open it blocking after all, a rescuer opens the FIFO's other end
// after some seconds so the test fails on the time taken instead of hanging.
TEST(Confinement, AFifoIsRefusedAtOnce) {
  testsupport::TempDir ws;
  ASSERT_EQ(::mkfifo(ws.file("pipe").c_str(), 0644), 0);
  file::Manager manager(ws.path());
  const std::string update = R"(*** Begin Patch\n*** Update File: pipe\n@@\n+x\n*** End Patch)";
  const std::string add = R"(*** Begin Patch\n*** Add File: pipe\n+x\n*** End Patch)";
  struct Case {
    std::function<tool::AgentResult()> call;
    std::string message;
  } cases[] = {
      {[&] { return call(read_file::create(manager), R"({"path":"pipe"})"); },
       "Error reading file: read (not a regular file) '" + ws.file("pipe") + "': Invalid argument"},
      {[&] { return call(write_to_file::create(ws.path()), R"({"path":"pipe","content":"x"})"); },
       "Failed to write to file: open (not a regular file) '" + ws.file("pipe") + "': Invalid argument"},
      {[&] { return call(apply_patch::create(ws.path()), R"({"patch":")" + update + R"("})"); },
       "Failed to apply patch: Failed to read file " + ws.file("pipe") + ": read (not a regular file) '" +
           ws.file("pipe") + "': Invalid argument"},
      {[&] { return call(apply_patch::create(ws.path()), R"({"patch":")" + add + R"("})"); },
       "Failed to apply patch: Failed to create file " + ws.file("pipe") + ": open (not a regular file) '" +
           ws.file("pipe") + "': Invalid argument"},
  };
  for (bool other_end : {false, true}) {
    // With a reader and a writer holding the other end, opening either way would not block.
    int held = other_end ? ::open(ws.file("pipe").c_str(), O_RDWR | O_NONBLOCK) : -1;
    for (const auto& c : cases) {
      std::atomic<bool> done{false};
      std::thread rescuer([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done.load() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (!done.load()) {
          int fd = ::open(ws.file("pipe").c_str(), O_RDWR | O_NONBLOCK);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (fd >= 0) ::close(fd);
        }
      });
      tool::AgentResult r = c.call();
      done.store(true);
      rescuer.join();
      // A tool that waited on the FIFO is let go by the rescuer and answers otherwise.
      EXPECT_EQ(failure_of(r), c.message) << other_end;
    }
    if (held >= 0) ::close(held);
  }
}

// A second thread swaps an entry of the workspace with a symbolic link to outside it (renameat2 with
// RENAME_EXCHANGE) as fast as it can while a tool works on that entry: whatever the interleaving, nothing
// outside is read, written, created or moved into.
class Swapper {
 public:
  Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
          swaps_.fetch_add(1);
      }
    });
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  ~Swapper() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t swaps() const { return swaps_.load(); }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

class ConfinementRace : public ::testing::Test {
 protected:
  ConfinementRace() {
    testsupport::write_file(outside_.file("secret.txt"), "SECRET\n");
    fs::create_directory(outside_.file("dir"));
    testsupport::write_file(outside_.file("dir/f.txt"), "SECRET\n");
    testsupport::write_file(ws_.file("victim.txt"), "inside\n");
    fs::create_symlink(outside_.file("secret.txt"), ws_.file("bait.txt"));
    fs::create_directory(ws_.file("d"));
    testsupport::write_file(ws_.file("d/f.txt"), "inside\n");
    fs::create_symlink(outside_.file("dir"), ws_.file("bait-dir"));
  }

  // Calls `once(i)` while `swapper` runs, until at least 1,000 swaps and 300 calls have passed and `met()`
  // holds (a call that met the name in place, say, which the interleaving of a loaded machine may keep from
  // the first calls), or a hung run's bound (pace.hpp); returns the number of calls.
  template <class F, class M = bool (*)()>
  int race(const Swapper& swapper, F once, M met = [] { return true; }) {
    auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    int calls = 0;
    while ((swapper.swaps() < 1000 || calls < 300 || !met()) && std::chrono::steady_clock::now() < until)
      once(calls++);
    EXPECT_GE(swapper.swaps(), 1000u);
    return calls;
  }

  // The outside tree exactly as it was made.
  void expect_outside_untouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside_.path()))
      names.push_back(fs::relative(e.path(), outside_.path()).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dir", "dir/f.txt", "secret.txt"}));
    EXPECT_EQ(testsupport::read_file(outside_.file("secret.txt")), "SECRET\n");
    EXPECT_EQ(testsupport::read_file(outside_.file("dir/f.txt")), "SECRET\n");
  }

  testsupport::TempDir ws_, outside_;
};

TEST_F(ConfinementRace, ReadFileNeverAnswersAnOutsideFile) {
  auto tool = read_file::create(file::Manager(ws_.path()));
  struct Case {
    const char *path, *swapped, *link;
  } cases[] = {{"victim.txt", "victim.txt", "bait.txt"}, {"d/f.txt", "d", "bait-dir"}};
  for (const auto& [path, swapped, link] : cases) {
    Swapper swapper(ws_.file(swapped), ws_.file(link));
    int escapes = 0, answered = 0;
    race(
        swapper,
        [&](int) {
          tool::AgentResult r = call(tool, json::write(json::object{{"path", path}}));
          if (!r.ok()) return;
          ++answered;
          if (r.value().text.find("SECRET") != std::string::npos) ++escapes;
        },
        [&] { return answered > 0; });
    EXPECT_EQ(escapes, 0) << path;
    EXPECT_GT(answered, 0) << path;
  }
}

TEST_F(ConfinementRace, WriteToFileNeverWritesOutside) {
  auto tool = write_to_file::create(ws_.path());
  {
    Swapper swapper(ws_.file("victim.txt"), ws_.file("bait.txt"));
    race(swapper, [&](int) { call(tool, R"({"path":"victim.txt","content":"x"})"); });
  }
  {
    Swapper swapper(ws_.file("d"), ws_.file("bait-dir"));
    race(swapper, [&](int i) {
      call(tool,
           json::write(json::object{{"path", "d/w" + std::to_string(i % 50) + ".txt"}, {"content", "x"}}));
    });
  }
  expect_outside_untouched();
}

TEST_F(ConfinementRace, PatchAddAndMoveNeverLandOutside) {
  auto tool = apply_patch::create(ws_.path());
  {
    Swapper swapper(ws_.file("d"), ws_.file("bait-dir"));
    race(swapper, [&](int i) {
      std::string name = "d/add" + std::to_string(i) + ".txt";
      call(tool, json::write(json::object{
                     {"patch", "*** Begin Patch\n*** Add File: " + name + "\n+added\n*** End Patch"}}));
    });
  }
  {
    Swapper swapper(ws_.file("d"), ws_.file("bait-dir"));
    race(swapper, [&](int i) {
      std::string source = "src" + std::to_string(i) + ".txt";
      testsupport::write_file(ws_.file(source), "old\n");
      call(tool, json::write(json::object{{"patch", "*** Begin Patch\n*** Update File: " + source +
                                                        "\n*** Move to: d/moved" + std::to_string(i) +
                                                        ".txt\n@@\n-old\n+new\n*** End Patch"}}));
    });
  }
  expect_outside_untouched();
}

}  // namespace
}  // namespace tools
