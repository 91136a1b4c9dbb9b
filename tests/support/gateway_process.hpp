#pragma once
// The built `tarnwick gateway start --port 0` as a child process under a home of the test's own: standard
// output and error go to <home>/gateway.log, the port is read from the start-up line of that log, and the
// child's environment is the test's without HOME (set to the home), CI and TARNWICK_GATEWAY_TOKEN.

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

namespace testsupport {

class GatewayProcess {
 public:
  // Starts the gateway in `cwd` (also its --cwd) with `extra` arguments and waits up to 30 s for its port;
  // the destructor sends `stop_signal` and reaps the child. Gateways that share a home at once each write
  // a log of their own, <home>/<log_name>. `runner`, when given, is a program and its arguments that run
  // the gateway's command line (`prlimit --as=...`, which then executes it as the same process).
  GatewayProcess(const std::string& home, const std::string& cwd, std::vector<std::string> extra = {},
                 int stop_signal = SIGKILL, const std::string& log_name = "gateway.log",
                 std::vector<std::string> runner = {});
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // 0 when the gateway did not start.
  int port() const { return port_; }
  // The child's process id (-1 when it did not start).
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path = "") const;
  std::string read_log() const;
  // The access token the gateway wrote under its home; empty when there is none.
  std::string token() const;
  bool exited();
  // The exit status once the process has ended within `ms`, else -1.
  int wait_exit(int ms);

 private:
  std::string home_;
  std::string log_;
  int stop_signal_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

// The access token a gateway wrote under `home`, without its line end; and the Authorization header that
// presents it.
std::string gateway_token(const std::string& home);
std::string gateway_bearer(const std::string& home);

}  // namespace testsupport
