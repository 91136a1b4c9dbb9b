#pragma once
// The executable's three HTTP servers started for one test suite, each in a directory of its own under one
// temporary home: the gateway (`gateway start --port 0`), the coding daemon (`daemon -p 0`) and the task
// server (`server --serve <dir>`), each on a free loopback port, the fake providers written to the home and
// CI cleared in their environment.

#include <memory>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/gateway_process.hpp"
#include "support/run.hpp"

namespace testsupport {

struct ServedHttp {
  std::string name;  // "gateway", "daemon" or "task server"
  int port = 0;      // 0 when it did not start
  std::string auth;  // the header line a route of the API needs, with its line end ("" when none)
};

class HttpServers {
 public:
  // Starts the three and waits for their ports; `settings`, when given, is the home's tarnwick.json.
  explicit HttpServers(const std::string& settings = "");
  // Asks the daemon to shut down; the others are killed.
  ~HttpServers();
  HttpServers(const HttpServers&) = delete;
  HttpServers& operator=(const HttpServers&) = delete;

  // The server of that name (raises std::runtime_error for another name).
  const ServedHttp& get(const std::string& name) const;
  // What the servers logged: the gateway's log, the daemon's and the task server's output.
  std::string logs() const;

  TempDir home, gateway_dir, daemon_dir, task_dir, scratch;
  std::unique_ptr<GatewayProcess> gateway;
  std::unique_ptr<Child> daemon, task;
  std::vector<ServedHttp> list;
};

}  // namespace testsupport
