// The runs index that run and step saves write, checked after every save (and the flush that writes what
// the coalescing held back) against the rule it follows: a fresh scan of runs/ with the in-memory maps
// merged over it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "job/paths.hpp"
#include "job/store/store.hpp"
#include "job/store/test_records.hpp"
#include "platform/json/value.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/atomic.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;
using platform::json::write;

using storetest::run;
using storetest::step;

// Each key at its first place in the scan, holding the map's record when the map has the key (else the last
// scanned record of the key), then the map's other records in map order.
template <class T, class KeyOf>
std::string merged(const std::vector<T>& scanned, const job::OrderedMap<T>& map, KeyOf key_of) {
  std::vector<std::string> order;
  std::map<std::string, std::string> text;
  auto put = [&](const std::string& key, const T& record) {
    if (!text.count(key)) order.push_back(key);
    text[key] = write(record.to_json());
  };
  for (const T& record : scanned) put(key_of(record), record);
  for (const auto& [key, record] : map) put(key, record);
  std::string out;
  for (const auto& key : order) out += (out.empty() ? "" : ",") + text[key];
  return out;
}

std::string expected_index(job::SystemStore& store) {
  job::RunsIndexFile scanned = block_on(store.runs_index_from_disk());
  return R"({"runs":[)" + merged(scanned.runs, store.runs, [](const job::JobRun& r) { return r.id; }) +
         R"(],"steps":[)" +
         merged(scanned.steps, store.step_runs,
                [](const job::JobStepRun& s) { return job::step_run_key(s); }) +
         "]}";
}

class RunsIndexTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.file("jobs"); }
  std::string file(const std::string& relative) const { return root() + "/" + relative; }
  std::string index() const { return testsupport::read_file(file("index/runs.json")); }
  void write_file(const std::string& relative, const std::string& content) const {
    fs::create_directories(fs::path(file(relative)).parent_path());
    testsupport::write_file(file(relative), content);
  }

  struct Step {
    std::string what;
    std::function<void()> act;
  };
  // Runs each step, flushes, and compares the index with a fresh scan merged with the maps.
  void run_steps(job::SystemStore& store, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      s.act();
      block_on(store.flush());
      EXPECT_EQ(index(), expected_index(store)) << "after " << s.what;
    }
  }

  testsupport::TempDir dir_;
};

TEST_F(RunsIndexTest, SavesAfterALoadWriteAFreshScanMergedWithTheMaps) {
  {
    job::SystemStore writer(root());
    for (const char* id : {"bb", "b", "lost", "c", "a10", "a9"}) block_on(writer.save_run(run(id)));
    block_on(writer.save_step_run(step("b", "s2")));
    block_on(writer.save_step_run(step("b", "s10")));
    block_on(writer.save_step_run(step("x:y", "z")));  // shares its key with the step below
    block_on(writer.save_step_run(step("x", "y:z")));
  }
  // Hand-made oddities: a run file that no longer decodes (its record comes from the old index), a
  // directory whose meta.json holds the id of another run, a plain file among the run directories.
  write_file("runs/lost/meta.json", "not json");
  write_file("runs/zz/meta.json", write(run("c", 5).to_json()));
  write_file("runs/plain", "x");

  job::SystemStore store(root());
  block_on(store.load());
  ASSERT_EQ(index(), expected_index(store));

  auto save_run = [&](job::JobRun r) { block_on(store.save_run(std::move(r))); };
  auto save_step = [&](job::JobStepRun s) { block_on(store.save_step_run(std::move(s))); };
  job::JobRun not_utf8 = run("not-utf8");
  not_utf8.summary = "\xff\xfe";
  run_steps(store,
            {
                {"a new run between listed ones", [&] { save_run(run("ba")); }},
                {"a new run listed first", [&] { save_run(run("0")); }},
                {"a run whose file did not decode", [&] { save_run(run("lost", 1)); }},
                {"a run held by two directories", [&] { save_run(run("c", 2)); }},
                {"an update in place", [&] { save_run(run("bb", 3)); }},
                {"steps placed among a run's steps", [&] { save_step(step("b", "s1")); }},
                {"a finished step", [&] { save_step(step("b", "s3", job::RunStatus::Succeeded)); }},
                {"a step of a run without meta.json", [&] { save_step(step("new", "s")); }},
                {"one key in two directories", [&] { save_step(step("x", "y:z", job::RunStatus::Failed)); }},
                // A failed save writes no index; the next one holds its record.
                {"a run id that is no path component, then a save",
                 [&] {
                   EXPECT_THROW(save_run(run("..")), job::InvalidStoreId);
                   save_run(run("after-failure"));
                 }},
                {"a run whose directory is a plain file, then a save",
                 [&] {
                   EXPECT_ANY_THROW(save_run(run("plain")));
                   save_step(step("after-failure", "s"));
                 }},
                {"a record the scan cannot read back", [&] { save_run(not_utf8); }},
                {"the same record readable", [&] { save_run(run("not-utf8", 4)); }},
                {"a map key that no save stored",
                 [&] {
                   store.runs.set("ghost", run("ghost"));
                   save_run(run("after-ghost"));
                 }},
                {"a directory whose other run leaves it", [&] { save_run(run("zz")); }},
                {"a reconciled step, then a save",
                 [&] {
                   block_on(store.save_reconciled_step_run_unlocked(step("c", "late")));
                   save_run(run("after-reconciled"));
                 }},
                {"saves side by side",
                 [&] {
                   block_on([](job::SystemStore* s) -> platform::Task<void> {
                     platform::TaskGroup group;
                     for (const char* id : {"p3", "p1", "p2"}) {
                       group.spawn(s->save_run(run(id)));
                       group.spawn(s->save_step_run(step(id, "only")));
                     }
                     group.spawn(s->save_run(run("bb", 9)));
                     co_await group.wait();
                   }(&store));
                 }},
            });

  // A later load scans again and keeps what it found for the saves after it.
  job::SystemStore reloaded(root());
  block_on(reloaded.load());
  EXPECT_EQ(index(), expected_index(reloaded));
  block_on(reloaded.save_step_run(step("ba", "s")));
  block_on(reloaded.flush());
  EXPECT_EQ(index(), expected_index(reloaded));
}

TEST_F(RunsIndexTest, RewritesAreCoalescedWhileRunsExecuteAndWrittenWhenARunEnds) {
  auto indexed_runs = [&] {
    std::map<std::string, std::string> out;
    for (const auto& r : job::RunsIndexFile::from_json(platform::json::parse(index())).runs)
      out[r.id] = job::run_status_name(r.status);
    return out;
  };
  using S = job::RunStatus;
  auto with_status = [](const std::string& id, S status) {
    job::JobRun r = run(id);
    r.status = status;
    return r;
  };
  {
    job::SystemStore store(root());
    block_on(store.load());  // writes the empty index
    // Saves right after a rewrite are held back; the records themselves are written at once.
    block_on(store.save_run(with_status("a", S::Running)));
    block_on(store.save_step_run(step("a", "s1")));
    EXPECT_TRUE(store.runs_index_pending());
    EXPECT_TRUE(indexed_runs().empty());
    EXPECT_TRUE(fs::exists(file("runs/a/steps/" + job::safe_step_file_segment("s1") + ".json")));

    // A run that ends starts the barrier that flushes every record written before, in the background;
    // the held-back index is written once the interval has passed, without another save.
    block_on(store.save_run(with_status("a", S::Succeeded)));
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    // The scheduled write clears the pending mark before its file write lands: wait for the file too.
    while ((store.runs_index_pending() || trelmont::fsx::pending_record_files() != 0 ||
            indexed_runs().empty()) &&
           std::chrono::steady_clock::now() < deadline)
      block_on(platform::sleep_ms(5));
    EXPECT_FALSE(store.runs_index_pending());
    EXPECT_EQ(trelmont::fsx::pending_record_files(), 0u);
    EXPECT_EQ(indexed_runs(), (std::map<std::string, std::string>{{"a", "Succeeded"}}));

    // Past the interval a save writes at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(job::kRunsIndexIntervalMs + 50));
    block_on(store.save_run(with_status("b", S::Running)));
    EXPECT_FALSE(store.runs_index_pending());
    EXPECT_EQ(indexed_runs().size(), 2u);
    block_on(store.save_run(with_status("c", S::Running)));
    EXPECT_TRUE(store.runs_index_pending());
  }
  // The store's end writes what was held back.
  EXPECT_EQ(indexed_runs(),
            (std::map<std::string, std::string>{{"a", "Succeeded"}, {"b", "Running"}, {"c", "Running"}}));
}

TEST_F(RunsIndexTest, ALoadLeavesAnIndexThatAlreadyHoldsWhatItWouldWrite) {
  auto inode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(file("index/runs.json").c_str(), &st), 0);
    return st.st_ino;
  };
  {
    job::SystemStore store(root());
    block_on(store.load());
    block_on(store.save_run(run("r1", 1)));
    block_on(store.save_step_run(step("r1", "a")));
    block_on(store.flush());
  }
  std::string before = index();
  auto first = inode();
  job::SystemStore store(root());
  block_on(store.load());
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(index(), before);
  EXPECT_FALSE(store.runs_index_pending());
  // A run written behind the store's back makes the next load rewrite it.
  write_file("runs/r2/meta.json", write(run("r2", 2).to_json()));
  block_on(store.load());
  EXPECT_NE(inode(), first);
  EXPECT_EQ(index(), expected_index(store));
  EXPECT_NE(index().find(R"("id":"r2")"), std::string::npos);
}

TEST_F(RunsIndexTest, AStoreNeverLoadedMergesWhatIsOnDisk) {
  {
    job::SystemStore writer(root());
    block_on(writer.save_run(run("r2")));
    block_on(writer.save_run(run("r1")));
    block_on(writer.save_step_run(step("r1", "a")));
  }
  job::SystemStore store(root());  // no load: the maps start empty
  run_steps(store,
            {
                {"a step of a run only on disk", [&] { block_on(store.save_step_run(step("r1", "b"))); }},
                {"a run only on disk", [&] { block_on(store.save_run(run("r2", 8))); }},
                {"a new run", [&] { block_on(store.save_run(run("r0"))); }},
            });
  auto stored = job::RunsIndexFile::from_json(platform::json::parse(index()));
  EXPECT_EQ(stored.runs.size(), 3u);
  EXPECT_EQ(stored.steps.size(), 2u);
}

}  // namespace

namespace {

TEST_F(RunsIndexTest, ALoadOfManyRunDirectoriesKeepsTheListingOrder) {
  // Enough run directories to be read in many slices side by side; the records come back in listing order
  // (shorter names first, then by code units), each run's steps with it.
  std::vector<std::string> ids;
  for (int i = 2999; i >= 0; --i) ids.push_back("r" + std::to_string((i * 7919) % 3001));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    write_file("runs/" + ids[i] + "/meta.json", write(run(ids[i]).to_json()));
    if (i % 7 == 0) write_file("runs/" + ids[i] + "/steps/a.json", write(step(ids[i], "a").to_json()));
  }
  job::SystemStore store(root());
  block_on(store.load());

  std::vector<std::string> expected = ids;
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<std::string> loaded;
  for (const auto& [key, r] : store.runs) loaded.push_back(r.id);
  EXPECT_EQ(loaded, expected);
  std::set<std::string> with_steps;
  for (std::size_t i = 0; i < ids.size(); i += 7) with_steps.insert(ids[i]);
  std::vector<std::string> step_runs, expected_steps;
  for (const auto& [key, s] : store.step_runs) step_runs.push_back(s.run_id);
  for (const auto& id : expected)
    if (with_steps.contains(id)) expected_steps.push_back(id);
  EXPECT_EQ(step_runs, expected_steps);
  EXPECT_EQ(index(), expected_index(store));
}

}  // namespace

namespace {

// The maps as "key=record JSON" lines in map order.
template <class T>
std::vector<std::string> map_lines(const job::OrderedMap<T>& map) {
  std::vector<std::string> out;
  for (const auto& [key, record] : map) out.push_back(key + "=" + write(record.to_json()));
  return out;
}

// A list's records as "key=record JSON" lines, one per key: at its first place, holding its last record.
template <class T, class KeyOf>
std::vector<std::string> list_lines(const std::vector<T>& records, KeyOf key_of) {
  std::vector<std::string> keys;
  std::map<std::string, std::string> line;
  for (const T& record : records) {
    std::string key = key_of(record);
    if (!line.contains(key)) keys.push_back(key);
    line[key] = key + "=" + write(record.to_json());
  }
  std::vector<std::string> out;
  for (const auto& key : keys) out.push_back(line[key]);
  return out;
}

TEST_F(RunsIndexTest, ALoadMergesTheScanOverTheIndexFileWhateverTheFileHolds) {
  // Each case changes the index file that a load wrote; the next load must give the maps that the scan
  // merged over the file's records gives (load_runs_index_best_effort, read just before it), and write the
  // index of those maps. The first case is the file as the load left it, whose text is the scan's own.
  using Edit = std::function<void(boost::json::object&)>;
  auto runs_of = [](boost::json::object& o) -> boost::json::array& { return o["runs"].as_array(); };
  auto steps_of = [](boost::json::object& o) -> boost::json::array& { return o["steps"].as_array(); };
  struct Case {
    std::string what;
    Edit edit;            // on the parsed file (none: the text is left alone)
    std::string suffix;   // then appended to the text
    std::size_t cut = 0;  // then this many bytes taken off its end
  };
  const std::vector<Case> cases = {
      {"the file as the load wrote it", nullptr, "", 0},
      {"a run and a step only in the file",
       [&](boost::json::object& o) {
         runs_of(o).push_back(run("gone", 3).to_json());
         steps_of(o).insert(steps_of(o).begin(), step("gone", "s").to_json());
       },
       "", 0},
      {"a run only in the file whose text holds brackets, commas and quotes",
       [&](boost::json::object& o) {
         job::JobRun odd = run("odd]", 4);
         odd.summary = R"(a],"b":[{"c\"}, \\)";
         runs_of(o).insert(runs_of(o).begin() + 1, odd.to_json());
       },
       "", 0},
      {"the runs and steps in reverse",
       [&](boost::json::object& o) {
         std::reverse(runs_of(o).begin(), runs_of(o).end());
         std::reverse(steps_of(o).begin(), steps_of(o).end());
       },
       "", 0},
      {"an older form of a scanned run",
       [&](boost::json::object& o) { runs_of(o)[1] = run("b", 99).to_json(); }, "", 0},
      {"a run listed twice", [&](boost::json::object& o) { runs_of(o).push_back(runs_of(o)[0]); }, "", 0},
      {"a record that does not decode", [&](boost::json::object& o) { runs_of(o).push_back(7); }, "", 0},
      {"a space after the text", nullptr, " ", 0},
      {"the text cut short", nullptr, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    {
      job::SystemStore writer(root());
      for (const char* id : {"b", "a", "c", "a10"}) block_on(writer.save_run(run(id, 1)));
      block_on(writer.save_step_run(step("b", "s2")));
      block_on(writer.save_step_run(step("b", "s10")));
      block_on(writer.save_step_run(step("a", "s")));
    }
    // A second directory holding run "c" (two places of one key), and a plain load to write the index.
    write_file("runs/zz/meta.json", write(run("c", 5).to_json()));
    {
      job::SystemStore loader(root());
      block_on(loader.load());
    }
    std::string text = index();
    if (c.edit) {
      boost::json::value parsed = platform::json::parse(text);
      c.edit(parsed.as_object());
      text = write(parsed);
    }
    text = text.substr(0, text.size() - c.cut) + c.suffix;
    testsupport::write_file(file("index/runs.json"), text);

    job::SystemStore reference(root());
    job::RunsIndexFile want = block_on(reference.load_runs_index_best_effort());
    job::SystemStore store(root());
    block_on(store.load());
    EXPECT_EQ(map_lines(store.runs), list_lines(want.runs, [](const job::JobRun& r) { return r.id; }));
    EXPECT_EQ(map_lines(store.step_runs),
              list_lines(want.steps, [](const job::JobStepRun& s) { return job::step_run_key(s); }));
    EXPECT_EQ(index(), expected_index(store));
  }
}

}  // namespace
