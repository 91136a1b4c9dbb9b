// Saves of several stores (processes, or store objects of one process) into one store directory: each save
// applies its own change to what the others wrote, so no record is lost and none comes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "job/store/store.hpp"
#include "job/store/test_records.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/loop_wait.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/lock.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;
using storetest::note;

constexpr const char* kRootVariable = "JOB_SHARED_SAVES_ROOT";
constexpr const char* kPrefixVariable = "JOB_SHARED_SAVES_PREFIX";
constexpr int kRecordsPerWriter = 120;

job::JobDefinition definition(const std::string& id) {
  job::JobDefinition d;
  d.id = id;
  d.kind = "job.proposal";
  d.config = boost::json::object{{"workspace", "/w"}};
  return d;
}

job::JobControllerDecision decision(const std::string& id) {
  job::JobControllerDecision d;
  d.id = id;
  d.controller_job_id = "job";
  d.controller_run_id = "run";
  d.verdict = "accepted";
  return d;
}

// A save that met the other writer's lock is tried again, as a caller would; it is acknowledged once it
// returns.
void until_saved(const std::function<void()>& save) {
  for (;;) {
    try {
      save();
      return;
    } catch (const trelmont::fsx::LockBusy&) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
}

std::set<std::string> keys_of(const auto& map) {
  std::set<std::string> out;
  for (const auto& [key, value] : map) out.insert(key);
  return out;
}

// Only as a child of the test below: loads the store, then saves memories and definitions in turn.
TEST(SharedSavesChild, SavesItsRecords) {
  const char* root = std::getenv(kRootVariable);
  const char* prefix = std::getenv(kPrefixVariable);
  if (!root || !prefix) GTEST_SKIP() << "runs only as a child of TwoProcessesKeepEachOthersRecords";
  job::SystemStore store(root);
  until_saved([&] { block_on(store.load()); });
  for (int i = 0; i < kRecordsPerWriter; ++i) {
    std::string id = std::string(prefix) + "-" + std::to_string(i);
    if (i % 2 == 0)
      until_saved([&] { block_on(store.save_memory(note(id, "remember"))); });
    else
      until_saved([&] { block_on(store.save_definition(definition(id))); });
    // Controller saves are mostly held back and written together, in the background or by the flush.
    until_saved([&] { block_on(store.save_controller_decision(decision(id))); });
  }
  until_saved([&] { block_on(store.flush()); });
}

TEST(SharedSaves, TwoProcessesKeepEachOthersRecords) {
  testsupport::TempDir dir;
  const std::string root = dir.file("jobs");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::thread> writers;
  std::vector<testsupport::RunResult> results(2);
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      testsupport::RunOptions options;
      options.env = {{kRootVariable, root},
                     {kPrefixVariable, w == 0 ? "left" : "right"},
                     {"HOME", dir.path()},
                     {"CI", std::nullopt}};
      options.timeout_ms = 120000;
      results[w] = testsupport::run({self, "--gtest_filter=SharedSavesChild.SavesItsRecords"}, options);
    });
  for (auto& t : writers) t.join();
  for (const auto& r : results) ASSERT_EQ(r.status, 0) << r.out << r.err;

  job::SystemStore store(root);
  block_on(store.load());
  std::set<std::string> expected_memories, expected_definitions;
  for (const char* prefix : {"left", "right"})
    for (int i = 0; i < kRecordsPerWriter; ++i)
      (i % 2 == 0 ? expected_memories : expected_definitions)
          .insert(std::string(prefix) + "-" + std::to_string(i));
  EXPECT_EQ(keys_of(store.memories), expected_memories);
  EXPECT_EQ(keys_of(store.definitions), expected_definitions);
  std::set<std::string> expected_decisions = expected_memories;
  expected_decisions.insert(expected_definitions.begin(), expected_definitions.end());
  EXPECT_EQ(keys_of(store.controller_decisions), expected_decisions);
}

platform::Task<void> save_after_yield(job::SystemStore* store, job::JobControllerDecision d) {
  co_await platform::yield_now();  // the rewrite has taken its records and is writing them by now
  co_await store->save_controller_decision(std::move(d));
}

// A decision saved while the background rewrite of its file is under way is not in the text that rewrite
// writes; the flush that follows still writes it.
TEST(SharedSaves, ADecisionSavedDuringABackgroundRewriteIsFlushed) {
  testsupport::TempDir dir;
  const std::string root = dir.file("jobs");
  job::SystemStore store(root);
  block_on(store.save_controller_decision(decision("first")));  // written at once
  block_on(store.save_controller_decision(decision("held")));   // held back for the background write
  platform::TaskGroup late;
  bool met = false;
  store.on_controller_rewrite = [&] {
    if (met) return;
    met = true;
    late.spawn(save_after_yield(&store, decision("late")));
  };
  block_on([](bool* met, platform::TaskGroup* late, job::SystemStore* store) -> platform::Task<void> {
    (void)co_await testsupport::loop_wait_until([met] { return *met; });
    co_await late->wait();
    co_await store->flush();
  }(&met, &late, &store));
  ASSERT_TRUE(met) << "the background rewrite never began";

  job::SystemStore reader(root);
  block_on(reader.load());
  EXPECT_EQ(keys_of(reader.controller_decisions), (std::set<std::string>{"first", "held", "late"}));
}

TEST(SharedSaves, ChangesMeetWhatTheOtherStoreWroteAndRemovalsHold) {
  testsupport::TempDir dir;
  const std::string root = dir.file("jobs");
  job::SystemStore first(root), second(root);
  block_on(first.save_memory(note("kept", "remember")));
  block_on(first.save_memory(note("removed-there", "remember")));
  block_on(first.save_memory(note("removed-here", "remember")));
  block_on(second.load());

  // The second store removes one record and adds one; the first, which has not seen either, saves its own
  // changes: a new record, a removal and a change of a record it holds.
  second.memories.erase("removed-there");
  block_on(second.save_memory(note("added-there", "remember")));
  first.memories.erase("removed-here");
  first.memories.set("kept", note("kept", "changed here"));
  block_on(first.save_memory(note("added-here", "remember")));

  const std::vector<std::string> expected = {"kept", "added-there", "added-here"};
  EXPECT_EQ(first.memories.keys(), expected);
  EXPECT_EQ(first.get_memory("kept"), note("kept", "changed here"));
  job::SystemStore reader(root);
  block_on(reader.load());
  EXPECT_EQ(reader.memories.keys(), expected);
  EXPECT_EQ(reader.get_memory("kept"), note("kept", "changed here"));

  // A store that never loaded adds to the file instead of replacing it; a save of an unchanged file by the
  // store that wrote it last is a plain rewrite.
  job::SystemStore fresh(root);
  block_on(fresh.save_definition(definition("d1")));
  block_on(fresh.save_memory(note("from-fresh", "remember")));
  block_on(fresh.save_memory(note("from-fresh", "again")));
  block_on(reader.load());
  EXPECT_EQ(reader.memories.keys(),
            (std::vector<std::string>{"kept", "added-there", "added-here", "from-fresh"}));
  EXPECT_EQ(reader.get_memory("from-fresh"), note("from-fresh", "again"));
  EXPECT_EQ(keys_of(reader.definitions), (std::set<std::string>{"d1"}));
}

}  // namespace
