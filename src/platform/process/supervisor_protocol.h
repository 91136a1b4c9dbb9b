#pragma once
// What the supervisor program (supervisor.c) and the process that starts it (supervisor.cpp) agree on: the
// name the program gives itself, and what its report pipe carries, records of two ints: a kind and a value.

#define TW_SUPERVISOR_NAME "tw-supervisor"

enum {
  kReportCommand = 1,  // the command's pid
  kReportError = 2,    // the errno of a failed step
  kReportNoProc = 3,   // /proc does not show the supervisor: it can end the command's group only
  kReportExited = 4,   // the command exited: its exit code
  kReportKilled = 5,   // a signal ended the command: its number
};
