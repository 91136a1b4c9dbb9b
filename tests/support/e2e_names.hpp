#pragma once
// The names the end-to-end tests use throughout, declared once: the filesystem and JSON namespaces, the
// coroutine type, and the child-process, temporary-directory, gateway and fake-server helpers of
// tests/support. A test file takes them with `using namespace testsupport::e2e;` in its anonymous namespace.

#include <filesystem>

#include "platform/async.hpp"
#include "platform/json.hpp"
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

}  // namespace testsupport::e2e
