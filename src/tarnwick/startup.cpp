#include "tarnwick/startup.hpp"

#include <csignal>
#include <cstdlib>

#include "internal/backtrace/backtrace.hpp"
#include "internal/buildinfo/version.hpp"
#include "internal/mock/mock.hpp"
#include "internal/signal/signal.hpp"
#include "model/logger.hpp"
#include "oauth/codex/logger.hpp"
#include "platform/error.hpp"
#include "platform/http/tls.hpp"
#include "tools/apply_patch/apply_patch.hpp"
#include "tools/execute_command/execute_command.hpp"
#include "tools/list_files/list_files.hpp"
#include "tools/patch_edit/patch_edit.hpp"
#include "tools/read_file/read_file.hpp"
#include "tools/write_to_file/write_to_file.hpp"
#include "trelmont/os/os.hpp"

namespace tarnwick {

// Every module-level value is built here, on the main thread, before the event loop runs a task, so readers
// always find it ready. Values that are plain constants (error numbers, texts) need no step.
void initialize_module_values(int argc, char** argv) {
  // Writing to a closed pipe or socket is an EPIPE error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a write beyond the file-size limit is an EFBIG error the writer reports, not the end.
  std::signal(SIGXFSZ, SIG_IGN);
  trelmont::os::capture_args(argc, argv);
  internal::mock::arm_exit_report(std::getenv("CI"));
  (void)oauth::codex::logger();
  (void)internal::buildinfo::version();
  (void)model::logger();
  // The tools' descriptions and parameter schemas (the token vocabulary stays lazy: it is built on first
  // use).
  (void)tools::list_files::schema();
  (void)tools::write_to_file::description();
  (void)tools::write_to_file::schema();
  (void)tools::apply_patch::description();
  (void)tools::apply_patch::schema();
  (void)tools::patch_edit::patch_edit_description();
  (void)tools::read_file::description();
  (void)tools::read_file::schema();
  (void)tools::execute_command::description();
  (void)tools::execute_command::schema();
  internal::signal::initialize();
  // TLS must be usable before any command runs; a failure stops the process through the abort path.
  try {
    platform::tls::initialize();
  } catch (const std::exception& e) {
    internal::backtrace::abort(platform::error_text(e));
  }
}

}  // namespace tarnwick
