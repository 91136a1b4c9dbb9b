#include "platform/text/shown.hpp"

#include <unistd.h>

#include "platform/text/utf.hpp"

namespace platform::terminal {

namespace {

// sanitize's rule; with `escape_line_feeds` a line feed is escaped like the other C0 controls.
std::string escaped(std::string_view text, bool escape_line_feeds) {
  std::string valid = utf::decode_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    // The last branch passes the other UTF-8 bytes on, after the C1 check.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if ((c == '\n' && !escape_line_feeds) || c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\xE2\x90";  // U+2400 + c: the control picture
      out += static_cast<char>(0x80 + c);
    } else if (c == 0x7F) {
      out += "\xE2\x90\xA1";  // U+2421 SYMBOL FOR DELETE
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      out += "\xEF\xBF\xBD";  // a C1 control (U+0080-U+009F)
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string sanitize(std::string_view text) { return escaped(text, false); }

std::string shown_line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = escaped(text, true);
  line.push_back('\n');
  return line;
}

std::string shown_lines(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    out += shown_line(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

namespace {

bool written(std::FILE* to, const std::string& shown) {
  const bool whole = std::fwrite(shown.data(), 1, shown.size(), to) == shown.size();
  return std::fflush(to) == 0 && whole;
}

}  // namespace

bool say(std::FILE* to, std::string_view text) { return written(to, shown_line(text)); }

bool say_lines(std::FILE* to, std::string_view text) { return written(to, shown_lines(text)); }

bool show_or_pass(std::FILE* to, std::string_view text) {
  std::string shown = ::isatty(::fileno(to)) == 1 ? sanitize(text) : std::string(text);
  shown.push_back('\n');
  return written(to, shown);
}

}  // namespace platform::terminal
