#pragma once
// What the supervisor program (supervisor.c) and the process that starts it (supervisor.cpp) agree on: the
// name the program gives itself, what its report pipe carries (records of two ints: a kind and a value),
// and the starter's requests.

#define TW_SUPERVISOR_NAME "tw-supervisor"

enum {
  kReportCommand = 1,  // the command's pid
  kReportError = 2,    // the errno of a failed step
  kReportNoProc = 3,   // /proc does not show the supervisor's children: it can end the command's group only
  kReportExited = 4,   // the command exited: its exit code
  kReportKilled = 5,   // a signal ended the command: its number
};

// A request of the starter: the signal TW_SUPERVISOR_REQUEST (real-time, so requests queue rather than
// merge) with si_code SI_QUEUE and the value kRequestMark | kind << 8 | signal. The supervisor sends
// `signal` to the command (kRequestCommand) or to its group (kRequestGroup). It holds the command's zombie
// until it ends, so what it signals is never a number that was freed; a supervisor that has ended does
// nothing with a request.
#define TW_SUPERVISOR_REQUEST 63

enum {
  kRequestMark = 0x74770000,
  kRequestCommand = 1,
  kRequestGroup = 2,
};
