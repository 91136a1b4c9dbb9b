// Program entry of the tarnwick executable: start-up, then one main task that dispatches the command. An
// error escaping the command prints one line in a person's words on standard output (under --json the JSON
// object {"error": line}; a refused file or folder, or a home that cannot be used, on standard error) and
// exits with status 1.
#include "cmd/main/main.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "platform/loop/termination.hpp"
#include "platform/text/shown.hpp"
#include "tarnwick/tarnwick.hpp"
#include "trelmont/os/os.hpp"

int main(int argc, char** argv) {
  // A limit on open files too low to run at is said in one line before anything opens a descriptor (the
  // loop, the loggers, the home's folders), rather than as a crash or as a fault of a file that is fine.
  if (const auto shortage = trelmont::os::descriptor_shortage()) {
    platform::terminal::say(stderr, *shortage);
    return 1;
  }
  cmd::main::initialize_module_values(argc, argv);
  try {
    // A signal's end is bounded in time, a worker thread stuck in a system call notwithstanding; a process
    // that cannot watch the signals says so and does not start.
    platform::termination::bound_the_end();
    platform::block_on(cmd::main::dispatch(trelmont::os::args()));
  } catch (const cmd::main::ExitStatus& e) {
    std::fflush(stdout);
    std::exit(e.status());
  } catch (...) {  // the process's entry, not a coroutine
    // The line in a person's words (the log records keep the error's text form); a command asked for JSON
    // gets it as the one JSON object {"error": line}.
    // The flow adapter's line stays the error's text form: the flow runner that calls it reads that.
    const bool flow_adapter = argc > 1 && std::string_view(argv[1]) == "flow-adapter";
    std::string line = flow_adapter ? platform::error_text(std::current_exception())
                                    : tarnwick::failure_line(std::current_exception());
    bool json = false;
    for (int i = 2; i < argc; ++i) json = json || std::string_view(argv[i]) == "--json";
    // The line is shown on a terminal: a name in it is escaped, never obeyed (platform/text/shown.hpp); a
    // refusal of several folders keeps a line for each.
    // The JSON form is one line of the JSON writer's, whose strings hold no control: the writer passes it as
    // it is.
    if (json) line = platform::json::write(platform::json::object{{"error", line}});
    // A file or folder left alone, or a home that cannot be used, is said on standard error: a script takes
    // standard output as the answer.
    std::FILE* to = !json && cmd::main::is_refusal(std::current_exception()) ? stderr : stdout;
    platform::terminal::say_lines(to, line);
    std::exit(1);
  }
  std::fflush(stdout);
  return 0;
}
