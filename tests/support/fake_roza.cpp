/*
 * Writes a shell script that logs its calls, and reads that log back. Script and test share only
 * two files beside the script, so calls() can be asked again after further runs.
 */
#include "support/fake_roza.hpp"

#include <fstream>

#include "support/run.hpp"

namespace testsupport {

FakeRoza::FakeRoza(std::string dir) : dir_(std::move(dir)) {
  // One call is "cwd=<dir>", then "arg=<argument>" per argument, then "end".
  write_file(dir_ + "/roza",
             "#!/bin/sh\n"
             "log=\"$(dirname \"$0\")/roza.log\"\n"
             "printf 'cwd=%s\\n' \"$(pwd)\" >> \"$log\"\n"
             "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\" >> \"$log\"; done\n"
             "printf 'end\\n' >> \"$log\"\n"
             "echo 'roza out'\n"
             "echo 'roza err' >&2\n"
             "status=0\n"
             "[ -f \"$(dirname \"$0\")/roza.status\" ] && status=$(cat \"$(dirname \"$0\")/roza.status\")\n"
             "exit \"$status\"\n",
             0755);
}

void FakeRoza::set_status(int status) const { write_file(dir_ + "/roza.status", std::to_string(status)); }

std::vector<std::vector<std::string>> FakeRoza::calls() const {
  std::vector<std::vector<std::string>> out;
  // Before the first call there is no log: the stream fails to open and the result is empty.
  std::ifstream in(dir_ + "/roza.log");
  std::string line;
  std::vector<std::string> call;
  while (std::getline(in, line)) {
    // A record counts only once its end line is read; an argument "end" is logged as "arg=end" and
    // cannot close it.
    if (line == "end") {
      out.push_back(call);
      call.clear();
    } else if (line.starts_with("cwd=") || line.starts_with("arg=")) {
      call.push_back(line.substr(4));
    }
  }
  return out;
}

}  // namespace testsupport
