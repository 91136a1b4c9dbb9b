// The daemon's native file tools stay beneath the book: a second process swaps a directory of the book
// with a symbolic link to outside it while reads and writes go through the built daemon's tool endpoint,
// and nothing outside is answered or written. A FIFO is refused at once (the tools never wait on it) and a
// large file is read without being held whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/json/value.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"
#include "support/swap_process.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

using testsupport::SwapProcess;

class ScrivelFileConfinement : public testsupport::ScrivelDaemon {
 protected:
  ScrivelFileConfinement() { env_["OPENROUTER_API_KEY"] = "test-key"; }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(book() + "/d");
    fs::create_directories(outside_);
    testsupport::write_file(book() + "/d/f.txt", "inside\n");
    testsupport::write_file(outside_ + "/f.txt", "SECRET\n");
    fs::create_symlink(outside_, book() + "/bait");
    start_daemon();
  }
  json::value call(const std::string& tool, const json::value& arguments, const std::string& command_id) {
    json::object body{{"protocol", "scrivel.v1"}, {"session_id", "s1"}, {"book_root", book()},
                      {"command_id", command_id}, {"tool", tool},       {"arguments", arguments}};
    auto answer = post("/v1/code/sessions/s1/tool-exec", json::write(body));
    EXPECT_EQ(status_of(answer), "202") << answer;
    if (status_of(answer) != "202") return json::object{};
    return body_of(answer).at("result");
  }
  std::int64_t daemon_peak_kib() const {
    auto pid = json::parse(testsupport::read_file(state_dir() + "/daemon.json")).at("pid").as_int64();
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

  // The bytes the daemon has read through read calls (rchar of /proc/<pid>/io), or -1.
  std::int64_t daemon_read_bytes() const {
    auto pid = json::parse(testsupport::read_file(state_dir() + "/daemon.json")).at("pid").as_int64();
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("rchar:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
  }

  std::string outside_ = dir_.path() + "/outside";
};

TEST_F(ScrivelFileConfinement, ASwappedDirectoryNeverLeadsAReadOrWriteOutside) {
  int reads_answered = 0, read_escapes = 0, writes_done = 0;
  {
    SwapProcess swapper(book() + "/d", book() + "/bait");
    ASSERT_TRUE(swapper.running());
    for (int i = 0; i < 300; ++i) {
      auto read = call("read", {{"path", "d/f.txt"}}, "r" + std::to_string(i));
      if (read.at("ok").as_bool()) {
        ++reads_answered;
        if (read.at("output").as_string().find("SECRET") != std::string::npos) ++read_escapes;
      }
      auto written = call("write", {{"path", "d/w" + std::to_string(i) + ".txt"}, {"content", "W\n"}},
                          "w" + std::to_string(i));
      if (written.at("ok").as_bool()) ++writes_done;
    }
  }
  int write_escapes = 0;
  for (const auto& entry : fs::directory_iterator(outside_))
    if (entry.path().filename() != "f.txt") ++write_escapes;
  std::cout << "reads: " << read_escapes << " of 300 escaped (" << reads_answered
            << " answered); writes: " << write_escapes << " of 300 escaped (" << writes_done << " done)\n";
  EXPECT_EQ(read_escapes, 0);
  EXPECT_EQ(write_escapes, 0);
  EXPECT_EQ(testsupport::read_file(outside_ + "/f.txt"), "SECRET\n");
  // The race let some calls through: the swaps did not simply refuse everything.
  EXPECT_GT(reads_answered, 0);
  EXPECT_GT(writes_done, 0);
}

// Every tool that opens an existing file answers a FIFO at once with a refusal, and the daemon goes on
// serving later calls. Should a tool open it blocking after all, curl's time bound ends the call and the
// test fails on the time taken; the FIFO is then opened from here so that the daemon's worker is let go.
TEST_F(ScrivelFileConfinement, AFifoIsRefusedAtOnce) {
  auto pipe = book() + "/d/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  curl_flags_ = {"-s", "--max-time", "10"};
  struct Case {
    std::string tool;
    json::value arguments;
  } cases[] = {
      {"read", {{"path", "d/pipe"}}},
      {"edit", {{"path", "d/pipe"}, {"old_string", "a"}, {"new_string", "b"}}},
      {"write", {{"path", "d/pipe"}, {"content", "x"}}},
      {"apply_patch", {{"path", "d/pipe"}, {"old_string", "a"}, {"new_string", "b"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A tool that waited on the FIFO would never answer: the call ends at its hung-run bound, and the
    // daemon's wait is let go by opening the FIFO's other end.
    auto result = call(c.tool, c.arguments, "f" + std::to_string(++n));
    if (!result.is_object() || !result.as_object().contains("ok")) {
      int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(result.is_object() && result.as_object().contains("ok")) << c.tool << " never answered";
    EXPECT_FALSE(result.at("ok").as_bool()) << c.tool;
    EXPECT_NE(result.at("message").as_string().find("not a regular file"), std::string::npos)
        << c.tool << ": " << json::write(result);
  }
  auto later = call("read", {{"path", "d/f.txt"}}, "after");
  EXPECT_EQ(later.at("output"), json::value("inside\n"));
}

// Large sparse files (no disk is used) are read for their capped output without the daemon holding them
// or walking them: the read stops at its byte bound, and the character count covers what it took (200,004
// bytes), so of 16 GiB the daemon reads no more than of 512 MiB.
TEST_F(ScrivelFileConfinement, ALargeFileIsReadInBoundedBlocks) {
  const std::pair<const char*, std::uint64_t> cases[] = {{"512 MiB", 512ull << 20}, {"16 GiB", 16ull << 30}};
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name);
    auto big = book() + "/d/big.bin";
    {
      std::ofstream(big, std::ios::trunc) << "hello sparse\n";
    }
    fs::resize_file(big, size);
    auto before = daemon_peak_kib();
    ASSERT_GT(before, 0);
    const auto read_before = daemon_read_bytes();
    ASSERT_GE(read_before, 0);
    auto result = call("read", {{"path", "d/big.bin"}, {"max_output_chars", 100}}, "big");
    auto grown = daemon_peak_kib() - before;
    const auto read = daemon_read_bytes() - read_before;
    ASSERT_TRUE(result.at("ok").as_bool()) << json::write(result);
    EXPECT_EQ(result.at("metadata").at("char_count"), json::value(200004));
    EXPECT_EQ(result.at("metadata").at("truncated"), json::value(true));
    auto output = std::string(result.at("output").as_string());
    EXPECT_EQ(output.size(), 100u);
    EXPECT_EQ(output.substr(0, 13), "hello sparse\n");
    EXPECT_EQ(output.substr(13), std::string(87, '\0'));
    EXPECT_LT(grown, 64 * 1024) << "the daemon's peak grew by " << grown << " KiB";
    // One 200 KB read (and the call's own bytes), not a walk of the whole file.
    EXPECT_LT(read, std::int64_t{16} << 20) << "the daemon read " << read << " bytes";
    fs::remove(big);
  }
}

}  // namespace
