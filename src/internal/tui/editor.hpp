#pragma once
// The one-line input field of the full-screen chat: a text with a cursor, a submit history and callbacks.
// The text is held as UTF-16 code units and the cursor counts code units (never inside a surrogate pair);
// an unpaired surrogate counts as a code point of its own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tui/key.hpp"
#include "internal/tui/style.hpp"

namespace internal::tui {

class Editor {
 public:
  std::u16string text;
  std::int32_t cursor = 0;
  std::vector<std::u16string> history;
  std::int32_t history_index = -1;
  std::u16string placeholder;
  std::function<void(const std::u16string&)> on_submit;
  std::function<void(const std::u16string&)> on_change;
  std::function<void()> on_escape, on_ctrl_c, on_ctrl_d;
  std::string prompt;
  TextStyle style;

  static constexpr std::size_t max_history = 1000;

  static Editor with_prompt(std::string prompt);
  void set_on_submit(std::function<void(const std::u16string&)> f) { on_submit = std::move(f); }
  void set_on_ctrl_c(std::function<void()> f) { on_ctrl_c = std::move(f); }
  void set_on_ctrl_d(std::function<void()> f) { on_ctrl_d = std::move(f); }

  // Whether the editor used the key.
  bool handle_key(const Key& key);
  void insert_char(char32_t c);
  // Inserts UTF-16 code units at the cursor as one change (a pasted run of characters).
  void insert_text(std::u16string_view units);
  void submit();
  void clear();
  void delete_left();
  void delete_right();
  void move_left();
  void move_right();
  void history_prev();
  void history_next();
  void delete_word_left();
  void add_to_history(const std::u16string& entry);

  // The text as UTF-8 (unpaired surrogates become U+FFFD).
  std::string text_utf8() const;

 private:
  void changed();
  void load_history_entry();
};

// The end of the code point at `offset` (the text's length past its end).
std::int32_t next_char_offset(const std::u16string& text, std::int32_t offset);
// The start of the code point that ends at or after `offset`; 0 for offsets of 0 or less.
std::int32_t previous_char_offset(const std::u16string& text, std::int32_t offset);

}  // namespace internal::tui
