#pragma once
// Colours and styles of the full-screen chat: text between a Select Graphic Rendition prefix and the reset
// ESC "[0m". No operation restores an enclosing style after its reset. Pure; nothing here writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace internal::tui {

// Sixteen named colours and one direct colour.
struct Color {
  enum class Name {
    Black,
    Red,
    Green,
    Yellow,
    Blue,
    Magenta,
    Cyan,
    White,
    BrightBlack,
    BrightRed,
    BrightGreen,
    BrightYellow,
    BrightBlue,
    BrightMagenta,
    BrightCyan,
    BrightWhite,
    Rgb,
  };
  Name name = Name::White;
  std::int32_t r = 0, g = 0, b = 0;  // for Rgb only

  static constexpr Color named(Name n) { return Color{n, 0, 0, 0}; }
  static constexpr Color rgb(std::int32_t r, std::int32_t g, std::int32_t b) {
    return Color{Name::Rgb, r, g, b};
  }

  // The foreground and background sequences: ESC "[30m".."[37m", "[90m".."[97m" (backgrounds +10), and
  // ESC "[38;2;r;g;bm" / ESC "[48;2;r;g;bm" for Rgb, components in decimal as they are.
  std::string fg() const;
  std::string bg() const;
};

// The only text attribute.
enum class Attribute { Bold };

// A style record that the text holder, the spinner and the editor carry; nothing reads it.
struct TextStyle {
  std::optional<Color> fg, bg;
  bool bold = false, dim = false, italic = false, underline = false;
  static TextStyle default_() { return {}; }
};

// fg sequence (when given), bg sequence (when given), ESC "[1m" per attribute, the text, ESC "[0m".
std::string styled(std::string_view text, std::optional<Color> fg = std::nullopt,
                   std::optional<Color> bg = std::nullopt, const std::vector<Attribute>& attrs = {});
// The colour's foreground sequence, the text, ESC "[0m".
std::string colorize(std::string_view text, const Color& c);
// ESC "[2m", the text, ESC "[0m".
std::string dim(std::string_view text);

// The colour theme; `Theme::default_()` is the one shared constant.
struct Theme {
  Color text, dim, accent, user_bg, user_fg, system, tool_title, tool_output, error, success;
  // Colours carried by the theme that no operation reads.
  Color warning, border, selection_bg, diff_added_bg, diff_removed_bg, link, info_bg, highlight, input_bg,
      panel_bg, ok;

  static const Theme& default_();

  std::string text_style(std::string_view s) const { return colorize(s, text); }
  std::string dim_style(std::string_view s) const { return colorize(s, dim); }
  std::string accent_style(std::string_view s) const { return colorize(s, accent); }
  std::string system_style(std::string_view s) const { return colorize(s, system); }
  std::string success_style(std::string_view s) const { return colorize(s, success); }
  std::string error_style(std::string_view s) const { return colorize(s, error); }
  std::string tool_title_style(std::string_view s) const { return colorize(s, tool_title); }
  std::string tool_output_style(std::string_view s) const { return colorize(s, tool_output); }
  std::string user_style(std::string_view s) const { return styled(s, user_fg, user_bg); }
  std::string header(std::string_view s) const { return styled(s, accent, std::nullopt, {Attribute::Bold}); }
};

}  // namespace internal::tui
