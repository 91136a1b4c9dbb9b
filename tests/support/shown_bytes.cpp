/*
 * Keeps a table of names with terminal controls in them, runs tarnwick under `script`, and scans
 * bytes for controls. What on_a_terminal records can go whole to obeyed_in or foreign_sequence_in,
 * or be cut into rows by terminal_lines. Both scanners stop at the first finding and describe it
 * in words, so a test can compare the result with "" and print it when they differ.
 */
#include "support/shown_bytes.hpp"

#include "platform/text/utf.hpp"

namespace testsupport {

const std::vector<ShownName>& shown_names() {
  // Some literals are split because a hex escape takes in all the hex digits after it: "\x07b"
  // would be the single byte 7B, not a BEL and a "b".
  static const std::vector<ShownName> all = {
      {"an OSC title", "t\x1b]0;x\x07", "t\xE2\x90\x9B]0;x\xE2\x90\x87", "t\\u001b]0;x\\u0007"},
      {"OSC 52, the clipboard", "c\x1b]52;c;aGk=\x07", "c\xE2\x90\x9B]52;c;aGk=\xE2\x90\x87",
       "c\\u001b]52;c;aGk=\\u0007"},
      {"a bare BEL",
       "b\x07"
       "b",
       "b\xE2\x90\x87"
       "b",
       "b\\u0007b"},
      {"the C1 CSI",
       "u\xC2\x9B"
       "2J",
       "u\xEF\xBF\xBD"
       "2J",
       "u\\u009b2J"},
  };
  return all;
}

ShownName all_shown_names() {
  ShownName all{"every name", "", "", ""};
  for (const ShownName& name : shown_names()) {
    all.raw += name.raw + "-";
    all.shown += name.shown + "-";
    all.json += name.json + "-";
  }
  return all;
}

std::string obeyed_in(const std::string& bytes) {
  // Lossy decoding changes malformed input, so a difference means bad UTF-8. Past this check C2
  // can only be a lead byte, which the C1 test below relies on.
  if (platform::utf::decode_lossy(bytes) != bytes) return "a byte that is not UTF-8";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Where char is signed, a byte from 80 up would be negative and pass for a control below 0x20.
    const auto c = static_cast<unsigned char>(bytes[i]);
    // Only the carriage return directly before a line feed passes: in "\r\r\n" the first one is
    // reported as control byte 13 at 0.
    const bool line_end = c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
    if ((c < 0x20 && c != '\n' && c != '\t' && !line_end) || c == 0x7F)
      return "control byte " + std::to_string(c) + " at " + std::to_string(i);
    if (c == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0xA0)
      return "a C1 control at " + std::to_string(i);
  }
  return "";
}

std::string foreign_sequence_in(const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // ESC counts only with "]" after it, so CSI sequences pass. For "t\x1b]0;x\x07" the answer is
    // "an OSC at 1"; the BEL that ends it is not reached.
    if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == ']') return "an OSC at " + std::to_string(i);
    if (c == 0x07) return "a BEL at " + std::to_string(i);
    if (c == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0xA0)
      return "a C1 control at " + std::to_string(i);
  }
  return "";
}

std::string sh_quoted(const std::string& text) { return "'" + text + "'"; }

std::string tarnwick_line(const std::vector<std::string>& args) {
  std::string line = sh_quoted(tarnwick_bin());
  for (const auto& a : args) line += " " + sh_quoted(a);
  return line;
}

// `script -c` takes one string for a shell, hence the quoted line. Its recording file is /dev/null
// because the same bytes arrive on standard output; -e hands on the command's exit status.
RunResult on_a_terminal(const std::vector<std::string>& args, const RunOptions& options) {
  return run({"script", "-qefc", tarnwick_line(args), "/dev/null"}, options);
}

std::vector<std::string> terminal_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  // A final line feed adds no empty line, while one in the middle does: "a\r\n\r\nb" gives "a", ""
  // and "b".
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

}  // namespace testsupport
