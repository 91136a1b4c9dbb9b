// Program entry of the tarnwick executable: start-up, then one main task that dispatches the command. An
// error escaping the command prints one line with its text on standard output and exits with status 1.
#include "cmd/main/main.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "internal/mock/mock.hpp"
#include "platform/async.hpp"
#include "platform/error.hpp"

int main(int argc, char** argv) {
  cmd::main::initialize_module_values(argc, argv);
  try {
    platform::block_on(cmd::main::dispatch(internal::mock::os_args()));
  } catch (const cmd::main::ExitStatus& e) {
    std::fflush(stdout);
    std::exit(e.status());
  } catch (...) {
    std::string line = platform::error_text(std::current_exception()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  std::fflush(stdout);
  return 0;
}
