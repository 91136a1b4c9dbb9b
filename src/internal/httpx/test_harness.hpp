#pragma once
// What the HTTP toolkit's tests share: a server on a free loopback port around a test body, curl against it,
// and a client for it.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "internal/httpx/server.hpp"
#include "platform/http/client.hpp"
#include "platform/loop/async.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::httpx::harness {

using platform::Task;
namespace phttp = platform::http;

// The fields every answer of these servers carries (answer_fields()), as curl prints them.
inline const std::string kFields = "Content-Security-Policy: sandbox\nX-Content-Type-Options: nosniff\n";

// Runs `body` with a server for `handler` on a free loopback port, then stops the server.
inline void serve_and(Handler handler, std::function<Task<void>(int port)> body, ServerOptions options = {}) {
  platform::block_on(
      [](Handler handler, std::function<Task<void>(int)> body, ServerOptions options) -> Task<void> {
        Server server("127.0.0.1", 0, std::move(options));
        platform::TaskGroup group;
        group.spawn(server.serve(std::move(handler)));
        std::exception_ptr error;
        try {
          co_await body(server.port());
        } catch (...) {
          // By hand: the server is stopped on a cancel of the body too.
          error = std::current_exception();
        }
        group.cancel();
        co_await group.wait();
        if (error) std::rethrow_exception(error);
      }(std::move(handler), std::move(body), std::move(options)));
}

inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// curl -i with the given arguments; carriage returns removed.
inline Task<std::string> curl(int port, std::string args) {
  std::string cmd = "env -u CI curl -sS -i --max-time 10 " + args + " 2>&1";
  std::size_t at;
  while ((at = cmd.find("URL")) != std::string::npos)
    cmd.replace(at, 3, "http://127.0.0.1:" + std::to_string(port));
  std::string out = co_await platform::run_blocking([cmd] { return run_command(cmd); });
  std::erase(out, '\r');
  co_return out;
}

inline phttp::Client client(int port) { return phttp::Client("http://127.0.0.1:" + std::to_string(port)); }
}  // namespace internal::httpx::harness
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
