// The daemon's own records in a project, as a cloned project may carry them, against the built daemon: a
// session's saved record that is a large sparse file or a FIFO, a session's journal that is a FIFO, and a
// daemon.json grown past its bound. Each is refused before it is read, named once, and never holds the
// daemon, a worker or its memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.hpp"
#include "support/child.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

constexpr std::uintmax_t kOneGiB = std::uintmax_t{1} << 30;
constexpr const char* kRecordBound = "16777216";

std::size_t times_said(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The peak resident size of process `pid` (VmHWM), in KiB; -1 when /proc does not show it.
long peak_resident_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void plant_fifo(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

void plant_sparse(const std::string& path, std::uintmax_t size) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::write_file(path, R"({"session_id":"s9"})");
  fs::resize_file(path, size);
}

class ScrivelPlantedRecords : public testsupport::ScrivelDaemon {
 protected:
  ScrivelPlantedRecords() {
    curl_flags_ = {"-s", "--max-time", "20"};
    testsupport::clear_provider_keys(env_);
    timeout_ms_ = 60000;
  }
  void prepare() {
    fs::create_directories(home_);
    fs::create_directories(book());
    fs::create_directories(state_dir());
    write_fake_provider();
  }
  // Starts the daemon in the foreground, its output in `log_path`, and waits until it answers.
  std::unique_ptr<testsupport::Child> run_daemon(const std::string& log_path) {
    fs::remove(state_dir() + "/daemon.json");
    auto o = options();
    auto daemon = std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::tarnwick_bin(), "daemon", "--port", "0", "--serve", serve_},
        o.env, o.cwd, log_path);
    for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 50) {
      if (answers_at_recorded_port()) return daemon;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the daemon does not answer: " << daemon->output();
    return nullptr;
  }
  // Asks the daemon to stop and gives its log.
  std::string stop_daemon(testsupport::Child& daemon) {
    shutdown();
    daemon.wait(testsupport::kLoadedMachineBoundMs);
    port_.clear();
    return daemon.output();
  }
};

// A saved session record is read for every session folder at start and again when the session is asked
// for: one past its bound, or no regular file, is passed over with one line, and the session is answered
// from what the journal holds.
TEST_F(ScrivelPlantedRecords, ASessionRecordPastItsBoundOrNotAFileIsPassedOver) {
  struct Row {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string why;
  };
  const std::vector<Row> rows = {
      {"a sparse record of 1 GiB", [](const std::string& path) { plant_sparse(path, kOneGiB); },
       std::string("larger than ") + kRecordBound + " bytes"},
      {"a FIFO", plant_fifo, "it is not a regular file"},
  };
  prepare();
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(store());
    const auto record = store() + "/s9/session.json";
    row.plant(record);
    auto daemon = run_daemon(dir_.path() + "/daemon" + std::to_string(++n) + ".log");
    ASSERT_NE(daemon, nullptr);
    auto session = curl({base() + "/v1/code/sessions/s9?book_root=" + book()});
    EXPECT_EQ(status_of(session), "200") << session;
    if (status_of(session) == "200")
      EXPECT_EQ(body_of(session).at("snapshot").at("load_status"), json::value("invalid-json")) << session;
    // Nothing of the record was taken in: far less than it holds stays resident.
    const long peak = peak_resident_kib(daemon->pid());
    EXPECT_LT(peak, 768L * 1024) << "KiB";
    const auto log = stop_daemon(*daemon);
    const auto line = "Scrivel book entry '" + record + "' is left alone (" + row.why + ")";
    EXPECT_EQ(times_said(log, line), 1u) << log;
  }
}

// A journal that is a FIFO: the stream's look at its size never waits on it, the request is answered with
// the refusal, and the daemon's workers stay free for the next request.
TEST_F(ScrivelPlantedRecords, AStreamOfAFifoJournalIsAnsweredAtOnce) {
  prepare();
  plant_fifo(journal_path());
  auto daemon = run_daemon(dir_.path() + "/daemon.log");
  ASSERT_NE(daemon, nullptr);
  const auto line = "Scrivel book entry '" + journal_path() + "' is left alone (it is not a regular file)";
  for (int i = 0; i < 30; ++i) {
    auto answer = curl({base() + "/v1/code/sessions/s1/stream?book_root=" + book()});
    ASSERT_EQ(status_of(answer), "409") << answer;
    EXPECT_NE(answer.find(line), std::string::npos) << answer;
  }
  auto shell = post("/v1/code/sessions/s2/tool-exec",
                    json::write(json::object{{"protocol", "scrivel.v1"},
                                             {"session_id", "s2"},
                                             {"book_root", book()},
                                             {"command_id", "c1"},
                                             {"tool", "shell"},
                                             {"arguments", {{"cmd", "echo answered"}}}}));
  EXPECT_EQ(status_of(shell), "202") << shell;
  EXPECT_NE(shell.find("answered"), std::string::npos) << shell;
  const auto log = stop_daemon(*daemon);
  EXPECT_EQ(times_said(log, line), 1u) << log;
}

// A journal whose last line is torn (no line feed after it, as a writer killed mid-append leaves it) is cut
// back to its whole lines when the daemon's plain listing replays it, and the cut is said in one log line,
// also for a journal whose whole lines then do not replay and which the listing passes over.
TEST_F(ScrivelPlantedRecords, ATornJournalTailIsCutWithOneLogLine) {
  const auto record = [](std::int64_t sequence, const std::string& id) {
    json::value payload{{"kind", "scrivel-command"}, {"command_id", id}, {"created_at", 1}};
    return json::write(journal_record(sequence, "command", "command:" + id, json::value(id), payload)) + "\n";
  };
  struct Row {
    const char* name;
    std::string whole;  // the journal's whole lines
    std::string torn;   // the torn line after them
    bool listed;        // whether the listing lists the session
  };
  const std::vector<Row> rows = {
      {"after records that replay", record(1, "c1") + record(2, "c2"), R"({"sequence":3,"rec)", true},
      {"after a line that is no record", record(1, "c1") + "\xF1\n", R"({"sequence":3,"record_kind")", false},
  };
  prepare();
  auto daemon = run_daemon(dir_.path() + "/daemon.log");
  ASSERT_NE(daemon, nullptr);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(fs::path(journal_path()).parent_path());
    testsupport::write_file(journal_path(), row.whole + row.torn);
    auto listing = curl({base() + "/v1/code/sessions?book_root=" + book()});
    ASSERT_EQ(status_of(listing), "200") << listing;
    EXPECT_EQ(raw_body(listing).find("\"s1\"") != std::string::npos, row.listed) << listing;
    EXPECT_EQ(testsupport::read_file(journal_path()), row.whole);
    const auto line = "Scrivel journal " + journal_path() + " ended in a torn line (" +
                      std::to_string(row.torn.size()) + " bytes after its last line feed): the line was cut";
    EXPECT_EQ(times_said(daemon->output(), line), 1u) << daemon->output();
    fs::remove(journal_path());
  }
  stop_daemon(*daemon);
}

// A running daemon's daemon.json rewritten in place (its lock kept) with what is no record of it: grown past
// its bound, bytes that do not parse, a record that names another process. A detached start beside it ends
// at once with the line the foreground gives, naming the file, where it waited a minute in silence; and
// `daemon --stop` finds the daemon by the lock on the file, never reading more than the bound, stops it and
// says which record it met; the next stop finds none.
TEST_F(ScrivelPlantedRecords, DaemonStopFindsTheDaemonWhateverItsRecordHolds) {
  struct Row {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string refused;  // what the stop and a detached start say of the record; empty: no start tried
  };
  const auto rewrite = [](std::string bytes) {
    return [bytes](const std::string& path) {
      std::FILE* f = std::fopen(path.c_str(), "r+");
      ASSERT_NE(f, nullptr) << path;
      ASSERT_EQ(::ftruncate(::fileno(f), 0), 0);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    };
  };
  const std::vector<Row> rows = {
      {"grown to 17 MiB", [](const std::string& path) { fs::resize_file(path, std::uintmax_t{17} << 20); },
       std::string("larger than ") + kRecordBound + " bytes"},
      {"bytes that do not parse", rewrite(std::string("\xE9\xFF\0 junk", 7)), "is no daemon record"},
      {"a record of another process", rewrite(R"({"version":"0.0.1","pid":1,"port":1})"), ""},
  };
  prepare();
  const auto record = state_dir() + "/daemon.json";
  const std::vector<std::string> stop{testsupport::tarnwick_bin(), "daemon", "--stop", "--serve", serve_};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    start_daemon();
    const pid_t daemon = daemon_process_;
    row.plant(record);
    auto o = options();
    if (!row.refused.empty()) {
      auto detached = testsupport::run(
          {testsupport::tarnwick_bin(), "daemon", "--detach", "--port", "0", "--serve", serve_}, o);
      const auto said = detached.out + detached.err;
      EXPECT_EQ(detached.status, 1) << said;
      // At once: a start that waited out the minute for a record ends saying so.
      EXPECT_EQ(said.find("has not written its record"), std::string::npos) << said;
      EXPECT_NE(said.find(record), std::string::npos) << said;
      EXPECT_NE(said.find(row.refused), std::string::npos) << said;
    }
    auto stopped = testsupport::run(stop, o);
    const auto said = stopped.out + stopped.err;
    EXPECT_EQ(stopped.status, 0) << said;
    EXPECT_EQ(
        stopped.out.rfind("Stopped the tarnwick daemon with PID " + std::to_string(daemon) + " for " +
                              serve_ + ", found by the lock on " + record + ", which is no daemon record (",
                          0),
        0u)
        << said;
    EXPECT_NE(said.find(row.refused), std::string::npos) << said;
    auto again = testsupport::run(stop, o);
    EXPECT_EQ(again.out, "No tarnwick daemon runs for " + serve_ + ".\n") << again.out << again.err;
    port_.clear();
  }
}

}  // namespace
