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
#include "platform/tls.hpp"

namespace tarnwick {

// Every module-level value is built here, on the main thread, before the event loop runs a task, so readers
// always find it ready. Values that are plain constants (error numbers, texts) need no step.
void initialize_module_values(int argc, char** argv) {
  // Writing to a closed pipe or socket is an EPIPE error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  internal::mock::capture_os_args(argc, argv);
  internal::mock::arm_exit_report(std::getenv("CI"));
  (void)oauth::codex::logger();
  (void)internal::buildinfo::version();
  (void)model::logger();
  internal::signal::initialize();
  // TLS must be usable before any command runs; a failure stops the process through the abort path.
  try {
    platform::tls::initialize();
  } catch (const std::exception& e) {
    internal::backtrace::abort(platform::error_text(e));
  }
}

}  // namespace tarnwick
