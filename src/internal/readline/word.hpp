#pragma once
// Word boundaries of the line editor's UTF-8 buffer. Word bytes are ASCII letters, digits and "_";
// whitespace bytes are space and 0x09 to 0x0D; every other byte (punctuation, controls, every byte from 0x80
// up) is an "other" byte, so text outside ASCII forms runs of other bytes.

#include <string_view>

namespace internal::readline {

// Distance from `cursor` back to the start of the run before it, after skipping the whitespace in front of
// the cursor; 1 when only whitespace lies before the cursor; 0 at offset 0.
int word_size_left(std::string_view view, int cursor);
// Distance from `cursor` forward to the start of the next run after the current run and the whitespace
// behind it; 1 when the cursor is on whitespace; 0 at the end.
int word_right_left(std::string_view view, int cursor);

}  // namespace internal::readline
