#pragma once
// The daemon command: `tarnwick daemon`, in the foreground or detached. The daemon itself is the scrivel
// package.

#include <cstdint>
#include <optional>
#include <string>

#include "cmd/main/argument/argument.hpp"
#include "platform/loop/async.hpp"

namespace cmd::daemon {

// `tarnwick daemon [--port N] [--serve DIR] [--detach] [EXECUTABLE]`.
platform::Task<void> start(cmd::main::argument::Args args);

// Starts `tarnwick daemon --port N --serve DIR [EXECUTABLE]` in a session of its own (standard streams on
// /dev/null) and waits, at most 60,000 ms, until a daemon holds daemon.json of the serving directory and
// answers its health check; returns that daemon's process id. A port another program holds is refused
// before anything starts (CommandFailed naming it), a daemon of this version or a newer one that already
// serves the folder is named with its port and PID (CommandFailed, the daemon started here ended), and a
// started daemon that ends before any daemon answers ends the wait at once (CommandFailed).
platform::Task<std::int32_t> detach(std::optional<std::string> exec_path, std::optional<std::int32_t> port,
                                    std::optional<std::string> serve);
// The home whose daemon.json a detached start waits for: the serving directory, else the user's home, else
// ".".
std::string tarnwick_daemon_home_for_serve(const std::optional<std::string>& serve);

}  // namespace cmd::daemon
