#pragma once
// Character boundaries of the line editor's UTF-8 buffer: the bytes of one user-perceived character (a base
// character with the zero-width characters after it) next to a byte cursor. A cursor outside the view ends
// the program ("Invalid index for View"): it is a caller's error.

#include <string_view>

namespace internal::readline::unicode {

// Bytes of the character that ends at `cursor`, with the zero-width characters between it and the cursor;
// 0 at offset 0 and when only zero-width characters lie before the cursor.
int char_size_left(std::string_view view, int cursor);
// Bytes of the character that starts at `cursor`, with the zero-width characters that follow it; 0 at the
// end. A lone zero-width character is a unit of its own.
int char_size_right(std::string_view view, int cursor);

}  // namespace internal::readline::unicode
