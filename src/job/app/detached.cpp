// Detached runs: the run is stored here, its input written to a file, and a second process of the program
// (`proposal run <id> ...`) executes it; the launcher does not wait for it.
#include <cstdint>

#include "internal/text/text.hpp"
#include "job/app/app.hpp"
#include "job/metadata.hpp"
#include "platform/error.hpp"
#include "platform/process/process.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace json = boost::json;
using platform::Task;

std::vector<std::string> detached_run_args(const std::string& run_id, const std::string& home,
                                           const std::string& cwd,
                                           const std::optional<std::string>& input_path) {
  std::vector<std::string> args{"proposal", "run", run_id, "--home", home, "--cwd", cwd};
  if (input_path) {
    args.emplace_back("--initial-input-file");
    args.push_back(*input_path);
  }
  return args;
}

std::string detached_run_input_dir(const std::string& home) {
  auto jobs = trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(home),
                                                  "tarnwick", "jobs");
  return trelmont::pathx::join(jobs, "detached-inputs");
}

std::string detached_run_input_path(const std::string& home, const std::string& run_id) {
  return trelmont::pathx::join(detached_run_input_dir(home), run_id + ".json");
}

std::string detached_run_executable_candidate(const std::optional<std::string>& configured,
                                              const std::string& executable) {
  if (configured) {
    auto trimmed = trim_job_text(*configured);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return executable;
}

bool detached_run_executable_supported(std::string_view path) {
  const std::string name = internal::text::ascii_lower(trelmont::pathx::basename(path));
  return name != "tcc" && name != "roza" && name != "roza.exe";
}

std::optional<std::string> configured_detached_run_executable() {
  try {
    return trelmont::os::getenv("TARNWICK_EXECUTABLE");
  } catch (const std::exception&) {
    return std::nullopt;  // a value that is not text counts as unset
  }
}

Task<void> default_detached_run_spawner(std::string executable, std::vector<std::string> args) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), args.begin(), args.end());
  co_await platform::run_blocking_void([&] {
    platform::process::start_detached(platform::process::Outlives::DetachedExecutor, executable, argv);
  });
}

Task<OrText<JobRun>> GatewayJobApp::launch_definition_detached(std::string definition_id,
                                                               std::optional<json::value> initial_input,
                                                               DetachedRunSpawner spawner,
                                                               std::optional<std::string> executable) {
  std::string running;
  if (executable) {
    running = *executable;
  } else {
    try {
      running = trelmont::os::executable();
    } catch (const std::exception& e) {
      co_return OrText<JobRun>::refused("Failed to resolve Tarnwick executable path: " +
                                        platform::error_text(e));
    }
  }
  auto candidate = detached_run_executable_candidate(configured_detached_run_executable(), running);
  if (!detached_run_executable_supported(candidate))
    co_return OrText<JobRun>::refused(
        "Detached proposal launch requires a Tarnwick application executable, but the current runtime is " +
        candidate +
        ". Use --inline for source-tree execution or set TARNWICK_EXECUTABLE to an installed Tarnwick "
        "binary.");

  // The input is written before the run is created: a run stored without it (a full disk, say) would be
  // started by the next gateway with no input while this launch answers a failure.
  const std::string asked = next_run_id();
  std::optional<std::string> input_path;
  if (initial_input) {
    auto dir = detached_run_input_dir(home);
    try {
      co_await trelmont::fsx::make_home_aware_directory(dir);
    } catch (const std::exception& e) {
      co_return OrText<JobRun>::refused("Failed to create detached input directory " + dir + ": " +
                                        platform::error_text(e));
    }
    // A name of this launch's own until the run's id is decided: another launch may ask for the same id.
    static std::uint64_t launches = 0;
    auto path = detached_run_input_path(home, asked) + "." + std::to_string(::getpid()) + "." +
                std::to_string(++launches) + ".pending";
    try {
      co_await trelmont::fsx::write_atomic(path, platform::json::write(*initial_input), 0644);
    } catch (const std::exception& e) {
      co_return OrText<JobRun>::refused("Failed to persist detached initial input for run " + asked + ": " +
                                        platform::error_text(e));
    }
    input_path = path;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited where it is called
  auto remove_input = [&input_path]() -> Task<void> {
    if (input_path) (void)co_await platform::failure_of(trelmont::fsx::remove(*input_path));
  };
  std::optional<OrText<JobRun>> created;
  if (auto failure = co_await platform::failure_of(
          state.runtime.trigger_definition(asked, std::move(definition_id), TriggerSource::manual(), now()),
          created)) {
    co_await remove_input();
    std::rethrow_exception(failure);
  }
  if (!created->ok()) {
    co_await remove_input();
    co_return *created;
  }
  // The input file takes the name of the id the store gave (another process may have taken the one asked
  // for); should the rename fail, it stays where it is and that path is handed on.
  const std::string run_id = created->value().id;
  if (input_path) {
    auto path = detached_run_input_path(home, run_id);
    const std::string from = *input_path;
    if (co_await platform::run_blocking([&] { return ::rename(from.c_str(), path.c_str()) == 0; }))
      input_path = path;
  }
  co_await spawner(candidate, detached_run_args(run_id, home, cwd, input_path));
  if (auto stored = state.runtime.store.get_run(run_id)) co_return *stored;
  co_return created->value();
}

}  // namespace job
