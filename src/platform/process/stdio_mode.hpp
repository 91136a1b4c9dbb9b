#pragma once
// Where a child's standard stream goes: the kind shared by the child's options (process.hpp) and the
// supervisor's launch (supervisor.hpp).

namespace platform::process {

// Inherited from this process, connected to a pipe, or connected to /dev/null.
enum class Stdio { Inherit, Pipe, Null };

}  // namespace platform::process
