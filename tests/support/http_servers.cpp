/*
 * Starts three server processes on one shared home, gathers their ports in a list for lookup by
 * name, and ends them again. The home's files are written first, so they are in place when the
 * first server starts. The list is filled last, since a port is known only once its server has
 * reported it.
 */
#include "support/http_servers.hpp"

#include <map>
#include <optional>
#include <stdexcept>

#include "support/fake_http.hpp"
#include "support/raw_socket.hpp"

namespace testsupport {

HttpServers::HttpServers(const std::string& settings) {
  write_file(daemon_dir.file("index.html"), "<p>project</p>");
  write_file(task_dir.file("index.html"), "<p>served</p>");
  write_fake_providers(home.path(), "http://127.0.0.1:9/v1");
  if (!settings.empty()) write_file(home.path() + "/.ostrane/products/tarnwick/tarnwick.json", settings);
  std::map<std::string, std::optional<std::string>> env{{"HOME", home.path()},
                                                        {"CI", std::nullopt},
                                                        {"TARNWICK_SERVER_TOKEN", std::nullopt},
                                                        {"OPENROUTER_API_KEY", "test-key"}};
  gateway = std::make_unique<GatewayProcess>(home.path(), gateway_dir.path());
  // Both children are started before either port is waited for, so their start-ups overlap.
  daemon = std::make_unique<Child>(std::vector<std::string>{tarnwick_bin(), "daemon", "-p", "0"}, env,
                                   daemon_dir.path(), scratch.file("daemon.log"));
  task =
      std::make_unique<Child>(std::vector<std::string>{tarnwick_bin(), "server", "--serve", task_dir.path()},
                              env, task_dir.path(), scratch.file("task.log"));
  // The order matters: the destructor takes entry 1 to be the daemon.
  list = {{"gateway", gateway->port(), gateway_bearer(home.path()) + "\r\n"},
          {"daemon", daemon->wait_for_port("Starting HTTP server on port "), ""},
          {"task server", task->wait_for_port("Listening on port "), ""}};
}

// The body runs while the members still exist; they then go in reverse order, so the gateway is
// killed and reaped before the home object is destroyed.
HttpServers::~HttpServers() {
  if (list.size() < 2 || !list[1].port) return;
  RawConnection c(list[1].port, 10000);
  if (c.send(
          "POST /v1/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"))
    c.read_to_end();
}

// The reference points into list and holds only while list is unchanged.
const ServedHttp& HttpServers::get(const std::string& name) const {
  for (const auto& s : list)
    if (s.name == name) return s;
  throw std::runtime_error("no server " + name);
}

std::string HttpServers::logs() const {
  return gateway->read_log() + read_file(scratch.file("daemon.log")) + read_file(scratch.file("task.log"));
}

}  // namespace testsupport
