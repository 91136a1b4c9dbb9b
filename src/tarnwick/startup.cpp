#include "tarnwick/startup.hpp"

#include <csignal>
#include <cstdlib>

#include "internal/buildinfo/version.hpp"
#include "internal/mock/mock.hpp"

namespace tarnwick {

void initialize_module_values(int argc, char** argv) {
  // Writing to a closed pipe or socket is an EPIPE error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  internal::mock::capture_os_args(argc, argv);
  internal::mock::arm_exit_report(std::getenv("CI"));
  (void)internal::buildinfo::version();
}

}  // namespace tarnwick
