// The job store's files past the typed records, as the store reads them from disk: the input lays out files
// under a fresh store root (each as a selector byte, a two-byte length and the bytes: the runs index, two
// runs' meta.json, a step file, a run's event log, a checkpoint, the artifacts index, the proposals and the
// definitions), then the store loads, lists the run's events, appends one and lists again, and the
// checkpoint store loads. Each refuses only with an error of the platform; a load that succeeds gives the
// same runs, step runs, proposals and artifacts to a second load of what it left on disk; an appended event
// is the last one listed, after every event listed before it.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "internal/pino/logger.hpp"
#include "job/engine/run_events.hpp"
#include "job/store/checkpoints.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

constexpr const char* kFiles[] = {"index/runs.json",       "runs/r1/meta.json",   "runs/r1/events.jsonl",
                                  "runs/r1/steps/s1.json", "checkpoints/j1.json", "index/artifacts.json",
                                  "job_proposals.json",    "definitions.json",    "runs/r2/meta.json"};

const fs::path& root() {
  static const fs::path r =
      fs::temp_directory_path() / ("tarnwick-fuzz-jobstore-" + std::to_string(::getpid()));
  return r;
}

template <class T>
std::string texts(const std::vector<T>& records) {
  json::array out;
  for (const auto& r : records) out.push_back(r.to_json());
  return json::write(out);
}

std::string snapshot(const job::SystemStore& store) {
  std::string s = texts(store.list_runs()) + texts(store.list_job_proposals()) +
                  texts(store.list_artifacts()) + texts(store.list_definitions());
  for (const auto& run : store.list_runs()) s += texts(store.list_step_runs(run.id));
  return s;
}

platform::Task<void> run() {
  std::string first;
  bool loaded = false;
  {
    job::SystemStore store(root().string());
    try {
      co_await store.load();
      first = snapshot(store);
      loaded = true;
    } catch (const platform::Error&) {
    }
    try {
      auto before = co_await store.list_run_events("r1");
      job::JobRunEvent event{"r1", "j1", "job.note", 5, std::nullopt, std::nullopt, "fuzz", json::object()};
      co_await store.append_run_event(event);
      auto after = co_await store.list_run_events("r1");
      FUZZ_CHECK(!after.empty() && after.back() == event);
      FUZZ_CHECK(after.size() >= before.size());
    } catch (const platform::Error&) {
    }
  }
  if (loaded) {
    job::SystemStore again(root().string());
    try {
      co_await again.load();
      FUZZ_CHECK(snapshot(again) == first);
    } catch (const platform::Error&) {
      FUZZ_CHECK(false);  // the first load left files a load refuses
    }
  }
  job::CheckpointStore checkpoints((root() / "checkpoints").string());
  try {
    co_await checkpoints.load();
    for (const auto& c : checkpoints.list()) FUZZ_CHECK(checkpoints.get(c.job_id).has_value());
  } catch (const platform::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = [] {
    job::set_run_events_logger(internal::pino::logger("Job", internal::pino::Level::Fatal,
                                                      internal::pino::Transport::file("/dev/null")));
    return true;
  }();
  (void)quiet;
  std::error_code ec;
  fs::remove_all(root(), ec);
  fs::create_directories(root(), ec);
  std::string_view bytes = fuzz::text_of(data, size);
  while (bytes.size() >= 3) {
    const char* name = kFiles[static_cast<std::uint8_t>(bytes[0]) % std::size(kFiles)];
    std::size_t n = std::min<std::size_t>(
        bytes.size() - 3, static_cast<std::uint8_t>(bytes[1]) | (static_cast<std::uint8_t>(bytes[2]) << 8));
    fs::path path = root() / name;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(bytes.data() + 3, static_cast<std::streamsize>(n));
    bytes.remove_prefix(3 + n);
  }
  platform::block_on(run());
  return 0;
}
