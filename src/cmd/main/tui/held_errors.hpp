#pragma once
// Standard error held while the full-screen chat starts. What is read before its screen is up (the home's
// settings, the skills) says its faults on standard error, and the screen that comes up next would hide
// them: from the start of the command they go into a memory file instead, and the screen shows them in its
// notice area once it is up. When no screen comes up (the chat stops before, or its terminal cannot be
// used), what was held is written to standard error at the end.
//
//   HeldErrors held;                                        // at the command's start
//   for (auto& line : HeldErrors::take()) show(line);       // once the screen is up, before it captures
//
// One holder at a time; without a memory file nothing is held and standard error stays as it is.

#include <string>
#include <vector>

namespace cmd::main::tui {

class HeldErrors {
 public:
  HeldErrors();
  // Writes what was not taken to standard error, which is the terminal's again.
  ~HeldErrors();
  HeldErrors(const HeldErrors&) = delete;
  HeldErrors& operator=(const HeldErrors&) = delete;

  // The lines the current holder holds (blank ones left out); standard error is the terminal's again from
  // here on. None without a holder.
  static std::vector<std::string> take();

 private:
  // Standard error back, and what the memory file holds.
  std::string release();

  int saved_ = -1;
  int file_ = -1;
};

}  // namespace cmd::main::tui
