#pragma once
// The supervisor that is the first process of a child which dies with this process.
//
// The parent-death signal reaches only the process that asked for it; what that process forked runs on
// when it ends. So a child that must die with this process is a supervisor: a child subreaper that gets
// the parent-death signal, forks the command and reports the command's exit as its own. Every process of
// the command whose parent ends is reparented to it, a double-forked one or one that left its group or
// session included; when this process dies the supervisor kills the command's group and every process
// reparented to it, again and again until it has no child left, and only then ends.
//
// Everything here runs in a child forked from a process that may have many threads: only calls that are
// safe after a fork (system calls, no allocation).

#include <sys/types.h>

namespace platform::process::supervisor {

// The supervisor's process name (/proc/<pid>/comm).
extern const char* const kName;

// The signal the supervisor asks for on the death of its parent; it is blocked and taken by a wait, so it
// never ends the supervisor on its own. It comes also when only the parent's thread that holds the
// supervisor ends, so it only makes the supervisor look whether its parent has changed.
int parent_death_signal() noexcept;

// Prepares the calling process (a fresh fork) to be a supervisor of a child of `parent`: every signal
// blocked, the parent-death signal asked for, the child subreaper flag set. Gives 0 or the errno of the
// failed step; ESRCH when `parent` already ended.
int prepare(pid_t parent) noexcept;

// Closes every descriptor from 3 up that is marked close-on-exec, except `keep`: the supervisor never
// calls exec, and it must not hold this process's files (the pipes of other children, sockets, locks).
void close_exec_descriptors(int keep) noexcept;

// Runs the supervisor of `command` (a child of the calling process, leader of its own process group; the
// supervisor is not in it) until `command` exits, then exits the same way: with its exit code, or by the
// signal that ended it. A signal sent to the supervisor itself is passed on to the command. When `parent`
// ends first it ends the whole of the command's tree, then exits. Never returns.
[[noreturn]] void supervise(pid_t parent, pid_t command) noexcept;

}  // namespace platform::process::supervisor
