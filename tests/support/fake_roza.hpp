#pragma once
// A stand-in for the DidaRor toolchain program `roza`: a shell script named roza that records each call
// (its working directory and arguments) and exits with a status chosen by the test.

#include <string>
#include <vector>

namespace testsupport {

class FakeRoza {
 public:
  // Writes `dir`/roza (executable). Each call appends its record to `dir`/roza.log, prints "roza out" on
  // standard output and "roza err" on standard error, and exits with the number in `dir`/roza.status (0
  // when there is none).
  explicit FakeRoza(std::string dir);
  const std::string& dir() const { return dir_; }
  void set_status(int status) const;
  // The calls so far: each is the working directory followed by the arguments.
  std::vector<std::vector<std::string>> calls() const;

 private:
  std::string dir_;
};

}  // namespace testsupport
