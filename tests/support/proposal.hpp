#pragma once
// Test helpers for the `tarnwick proposal` commands run as processes.
#include <sys/types.h>

#include <string>

#include "support/run.hpp"

namespace testsupport {

// The options of `proposal` commands on the test's HOME `home` in `cwd` (as home_options) whose import's
// detached launch runs a program that does nothing: a confirmed run waits, Pending, for `proposal run`.
RunOptions waiting_proposal_options(const std::string& home, const std::string& cwd);

// Runs `tarnwick proposal import <packet> --confirm --json` and gives the id of the run it stored, read from
// the last JSON document of its output; a failed import fails the test and gives "".
std::string import_confirmed_run(const RunOptions& options, const std::string& packet = "p.json");

// Starts `tarnwick proposal run <run_id>` as a child process of the test's own (as the detached launch
// starts the executor), with HOME `home`, in `cwd`, CI cleared and the system's git configuration ignored.
// Gives its pid; the caller waits for it.
pid_t start_proposal_run(const std::string& home, const std::string& cwd, const std::string& run_id);

}  // namespace testsupport
