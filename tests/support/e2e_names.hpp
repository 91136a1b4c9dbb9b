#pragma once
// The names the end-to-end tests use throughout, declared once: the filesystem and JSON namespaces, the
// coroutine type, and the child-process, temporary-directory, gateway and fake-server helpers of
// tests/support, and the one way they run tarnwick from a coroutine. A test file takes them with
// `using namespace testsupport::e2e;` in its anonymous namespace.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/run.hpp"

namespace testsupport::e2e {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;
using testsupport::GatewayProcess;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

// testsupport::run_tarnwick on a worker thread, so that the test's in-process fakes keep answering on the
// event loop meanwhile.
inline Task<RunResult> run_tarnwick_off_loop(std::vector<std::string> args, RunOptions options) {
  co_return co_await platform::run_blocking([args = std::move(args), options = std::move(options)] {
    return testsupport::run_tarnwick(args, options);
  });
}

}  // namespace testsupport::e2e
