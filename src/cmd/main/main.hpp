#pragma once
// The top-level command table: the first command-line word chooses one front end.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pino/logger.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace cmd::main {

// Raised by a front end that has already reported its failure: the program exits with `status` and prints
// nothing more.
class ExitStatus : public platform::Error {
 public:
  explicit ExitStatus(int status) : status_(status) {}
  std::string text() const override { return {}; }
  int status() const { return status_; }

 private:
  int status_;
};

// A front end's failure told in one line: the program prints `line` as the error's text and exits with
// status 1.
class CommandFailed : public platform::Error {
 public:
  explicit CommandFailed(std::string line) : line_(std::move(line)) {}
  std::string text() const override { return line_; }

 private:
  std::string line_;
};

// The failure of a server that could not listen on `port` because another program holds it, else `failure`
// unchanged: "Port <port> is already in use ...".
std::exception_ptr port_in_use_or(std::exception_ptr failure, std::int32_t port);

// Ends a chat command whose standard input is not a terminal: the chats read and draw on one, and
// `tarnwick exec` runs a prompt without one.
void require_terminal(std::string_view command);

// The end of a front end that SIGINT, SIGTERM or SIGHUP (`signal`) ended: `event` with the signal in the
// log when there is one, then ExitStatus with 128 + the signal's number.
platform::Task<void> exit_for_signal(std::optional<::internal::pino::Logger> logger, std::string event,
                                     int signal);

// Writes `text` and a line break to standard output and flushes it, through the terminal line writer: each
// line of the text is shown, every control in it (a name's ESC, BEL, C1) made visible and inert.
void print_line(const std::string& text);

// Whether `failure` is a refusal of a file or folder the program does not trust (another user's, a link), or
// of a home that cannot be used (trelmont::os::NoHome): such a line goes to standard error, never to
// standard output, which a script takes as the answer.
bool is_refusal(std::exception_ptr failure);
// The failure line of a command: on standard error for a refusal, else on standard output.
void print_failure_line(const std::string& text, std::exception_ptr failure);

// Gives every module-level value its initial value, once, on the main thread, before the event loop runs a
// task: the program's below the front ends (tarnwick::initialize_module_values), then the front ends' own
// (their loggers).
void initialize_module_values(int argc, char** argv);

// Dispatches the argument vector (program path first) to its front end and waits for it.
platform::Task<void> dispatch(const std::vector<std::string>& argv);

}  // namespace cmd::main
