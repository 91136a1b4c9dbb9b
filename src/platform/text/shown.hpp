#pragma once
// Text from a name or a file made safe to show on a terminal: shown, never obeyed. Every line the program
// writes to a terminal in a person's words (a warning, a refusal, a notice, a failure line) goes through
// `shown_line` or `say`, so a path holding ESC ] 52 (the clipboard), a title sequence, BEL or a C1 CSI is
// printed as visible characters and the terminal acts on none of it. Machine-readable output (a --json
// answer, a JSON log record) keeps its own escaping.

#include <cstdio>
#include <string>
#include <string_view>

namespace platform::terminal {

// Every control character other than line feed and tab made visible and inert: a C0 control (ESC and
// carriage return among them) becomes its control picture (U+2400 + code), DEL U+2421, a C1 control
// (U+0080..U+009F) U+FFFD; ill-formed UTF-8 (a raw byte 0x80..0x9F among it) becomes U+FFFD.
std::string sanitize(std::string_view text);

// One line to write on a terminal: `sanitize`'s rule, and a line feed inside the text escaped too (U+240A),
// so a name cannot start a line of its own. The result ends with exactly one line feed: the text's own last
// line feed when it has one, else one added.
std::string shown_line(std::string_view text);

// Several lines, each made a `shown_line`: for a message whose own line feeds separate lines of their own
// (a refusal naming every folder of a way, one a line), every other control inert.
std::string shown_lines(std::string_view text);

// Writes shown_line(text) to `to` in one write and flushes it: the line writer for standard output and
// standard error. False when the stream could not take every byte (a closed or full standard output), for the
// callers whose answer is the output itself.
bool say(std::FILE* to, std::string_view text);
// Writes shown_lines(text) the same way: a text of several lines of its own (a help text, a report).
bool say_lines(std::FILE* to, std::string_view text);
// Writes a text and a line feed: as `sanitize` shows it (its line feeds kept) when `to` is a terminal, its
// bytes exact when a file or a pipe takes it (a conversation's model and tool output saved by a script).
bool show_or_pass(std::FILE* to, std::string_view text);

}  // namespace platform::terminal
