/*
 * Builds styled terminal text as strings: escape sequences that switch a style on, the text
 * unchanged, then a reset. Color turns itself into a foreground or background sequence, which
 * styled and colorize put before the text. The theme supplies the colours its style methods pass
 * to them.
 */
#include "internal/tui/style.hpp"

namespace internal::tui {

namespace {

// SGR code of a named colour as a foreground (backgrounds add 10).
int named_code(Color::Name n) {
  // Relies on the declaration order of Color::Name, Black being 0 and BrightWhite 15. Rgb must not
  // get here; fg and bg handle it first.
  int i = static_cast<int>(n);
  // Red is 1 and gives 31; BrightRed is 9 and gives 90 + 1 = 91, or 101 as a background.
  return i < 8 ? 30 + i : 90 + (i - 8);
}

// `lead` picks the target: "38" for foreground, "48" for background. Components are neither
// clamped nor checked.
std::string rgb_sequence(const char* lead, const Color& c) {
  return std::string("\x1b[") + lead + ";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
         std::to_string(c.b) + "m";
}

}  // namespace

std::string Color::fg() const {
  if (name == Name::Rgb) return rgb_sequence("38", *this);
  return "\x1b[" + std::to_string(named_code(name)) + "m";
}

std::string Color::bg() const {
  if (name == Name::Rgb) return rgb_sequence("48", *this);
  return "\x1b[" + std::to_string(named_code(name) + 10) + "m";
}

std::string styled(std::string_view text, std::optional<Color> fg, std::optional<Color> bg,
                   const std::vector<Attribute>& attrs) {
  std::string out;
  if (fg) out += fg->fg();
  if (bg) out += bg->bg();
  // Bold is the only attribute, so just the count matters; a repeated entry repeats the sequence.
  for (std::size_t i = 0; i < attrs.size(); ++i) out += "\x1b[1m";
  out += text;
  // Written even when no colour or attribute was given, so plain text gets a reset too.
  out += "\x1b[0m";
  return out;
}

std::string colorize(std::string_view text, const Color& c) {
  std::string out = c.fg();
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string dim(std::string_view text) {
  std::string out = "\x1b[2m";
  out += text;
  out += "\x1b[0m";
  return out;
}

const Theme& Theme::default_() {
  // Built on the first call and shared afterwards. Designated initializers must follow the order
  // in which Theme declares its fields.
  static const Theme theme{
      .text = Color::rgb(232, 227, 213),
      .dim = Color::rgb(123, 127, 135),
      .accent = Color::rgb(246, 196, 83),
      .user_bg = Color::rgb(43, 47, 54),
      .user_fg = Color::rgb(243, 238, 224),
      .system = Color::rgb(155, 163, 178),
      .tool_title = Color::rgb(246, 196, 83),
      .tool_output = Color::rgb(225, 218, 203),
      .error = Color::rgb(249, 112, 102),
      .success = Color::rgb(125, 211, 165),
      .warning = Color::rgb(242, 166, 90),
      .border = Color::rgb(60, 65, 75),
      .selection_bg = Color::rgb(31, 42, 47),
      .diff_added_bg = Color::rgb(30, 45, 35),
      .diff_removed_bg = Color::rgb(47, 31, 31),
      .link = Color::rgb(140, 200, 255),
      .info_bg = Color::rgb(59, 77, 107),
      .highlight = Color::rgb(240, 201, 135),
      .input_bg = Color::rgb(30, 35, 42),
      .panel_bg = Color::rgb(52, 58, 69),
      .ok = Color::rgb(125, 211, 165),
  };
  return theme;
}

}  // namespace internal::tui
