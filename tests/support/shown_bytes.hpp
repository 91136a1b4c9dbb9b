#pragma once
// The hostile names the terminal tests put into the text a command shows (a title sequence, the clipboard's
// OSC 52, a bare BEL, the C1 CSI), the forms a terminal line and a JSON string hold them in, and a real
// terminal to run tarnwick on: a pty of `script`'s, whose recording is every byte the terminal was sent.

#include <string>
#include <vector>

#include "support/run.hpp"

namespace testsupport {

// A name's bytes, the form a terminal line shows them in, and the bytes as a JSON string holds them.
struct ShownName {
  std::string what, raw, shown, json;
};

// The four names, one of each kind.
const std::vector<ShownName>& shown_names();

// The four names in one text, each followed by "-": raw, shown and as JSON escapes.
ShownName all_shown_names();

// What `bytes`, sent to a terminal, holds that it would act on: a C0 control other than a line feed, a tab
// and the carriage return the terminal puts before a line feed, DEL, a C1 control, a byte that is not UTF-8;
// empty when there is none.
std::string obeyed_in(const std::string& bytes);

// What `bytes` holds of the sequences no line for a person sends: an OSC (ESC ]), a BEL, a C1 control as
// UTF-8 (the bytes C2 80..C2 9F); empty when there is none. For a program that draws with CSI sequences of
// its own (a line editor, a full screen), which obeyed_in would name.
std::string foreign_sequence_in(const std::string& bytes);

// `text` quoted for sh: in single quotes, none of the names holding one.
std::string sh_quoted(const std::string& text);

// The command line `tarnwick <args>` for sh.
std::string tarnwick_line(const std::vector<std::string>& args);

// Runs `tarnwick <args>` on a terminal of `script`'s: what the run's standard output holds is every byte the
// terminal was sent, the command's standard output and standard error both.
RunResult on_a_terminal(const std::vector<std::string>& args, const RunOptions& options);

// The lines of what a terminal was sent, each without the carriage return the terminal puts before its line
// feed.
std::vector<std::string> terminal_lines(const std::string& bytes);

}  // namespace testsupport
