#pragma once
// A name a report puts into one of its lines (a folder, a path, a model id, an account, an issue naming
// either): the onboarding reports are texts of several lines that the terminal line writer writes line by
// line, so a line feed inside a name would start a line of its own there, one that can read as the report's
// (a folder named "p\nWorkspace: /evil"). Each name is given the writer's rule for a text of one line: its
// line feeds escaped like its other controls.

#include <string>
#include <string_view>

#include "platform/text/shown.hpp"

namespace onboarding {

inline std::string one_line(std::string_view name) {
  // The line feed added is the one shown_line takes as the line's end, so a name's own last one is escaped.
  std::string line = platform::terminal::shown_line(std::string(name) + "\n");
  line.pop_back();
  return line;
}

}  // namespace onboarding
