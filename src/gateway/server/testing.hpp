#pragma once
// For the gateway's tests: the options of a gateway under a temporary home, a gateway served while a test
// body runs, and the fake agent backend the ACP tests start. Header-only; included by tests alone.

#include <sys/stat.h>

#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/server/core/gateway.hpp"
#include "platform/loop/async.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace gateway::server::testing {

// A gateway on a free loopback port with the home and working directory given and a silent logger.
inline GatewayOptions local_options(const std::string& home, const std::string& cwd) {
  GatewayOptions o;
  o.port = 0;
  o.home = home;
  o.cwd = cwd;
  o.logger = internal::pino::Logger();
  return o;
}

// Starts the gateway, runs `body` while it serves, then asks it to shut down and waits at most ten seconds
// for its start to return. A failure of the body is raised after the shutdown, so a failing test does not
// leave the gateway serving.
inline platform::Task<void> serve_during(std::shared_ptr<Gateway> gw,
                                         const std::function<platform::Task<void>()>& body) {
  platform::TaskGroup group;
  group.spawn([](std::shared_ptr<Gateway> g) -> platform::Task<void> { co_await g->start(); }(gw));
  co_await platform::yield_now();
  // Caught by hand: the gateway is shut down on a cancel too.
  std::exception_ptr failed;
  try {
    co_await body();
  } catch (...) {
    failed = std::current_exception();
  }
  gw->request_shutdown();
  co_await platform::with_timeout_void(10000, [&]() -> platform::Task<void> { co_await group.wait(); });
  if (failed) std::rethrow_exception(failed);
}

// Writes an executable shell script at `path` that stands for an agent backend: it takes its message as its
// last argument; "fail" writes "boom" to stderr and exits 1, and `cases` (lines of a `case` on "$m") say
// what every other message does.
inline std::string write_fake_backend(const std::string& path, std::string_view cases) {
  std::ofstream(path) << "#!/bin/sh\n"
                         "for m; do :; done\n"
                         "case \"$m\" in\n"
                         "  fail) echo boom >&2; exit 1;;\n"
                      << cases << "esac\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace gateway::server::testing

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
