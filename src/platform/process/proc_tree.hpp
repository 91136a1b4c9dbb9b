#pragma once
// The process module's readers of /proc: a process's stat fields, the processes of this user that carry a
// work marker (process.hpp, "Marked work"), and the tree under a child, read from each process's children
// lists and descriptors, never from the host's whole process table. What cannot be read counts as absent.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

// Fields 3 (state), 5 (process group) and 22 (start time) of /proc/<pid>/stat.
struct ProcStat {
  char state = '?';
  long long pgrp = 0;
  long long start = 0;
};

// The fields of process `pid`'s /proc/<pid>/stat; none when it cannot be read.
std::optional<ProcStat> read_stat(int pid);

// Receives a marked process: a pidfd of it (open for the call only) and the marker it carries.
using MarkedFound = std::function<void(int pidfd, const std::string& marker)>;

// Calls `found` for every process of this user, other than this process, its group and pid 1, whose
// environment carries one of `markers` (the well-formed ones; a zombie is none). The pidfd is opened before
// the process's files are read: were the id handed to another process in between, the pidfd names the one
// that is gone and a signal through it reaches nobody.
void for_each_marked(const std::vector<std::string>& markers, const MarkedFound& found);

// The first process of the tree under `root` (root first, then breadth first, a bounded number of them)
// that holds one of the pipes `inodes`; none when none does or /proc does not show them as this process
// numbers them.
std::optional<int> pipe_holder(int root, const std::vector<ino_t>& inodes);

}  // namespace platform::process
