#pragma once
// Measuring, wrapping and cutting text by display columns, a grapheme cluster at a time. Widths are those of
// the standard display-width variant; a code point without a width (a control character) counts as 1 column.
// Styled text carries escape sequences, which take no columns: ESC, then "[" when it follows directly, then
// everything up to and including the first later code point in U+0040..U+007E.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/text/text.hpp"

namespace internal::tui {

// Decodes the code point at `pos` and advances past it; a byte that does not start well-formed UTF-8 is
// U+FFFD of one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Columns of one code point (1 when it has no width of its own).
std::int32_t code_point_width(char32_t c);

// One grapheme cluster of a plain text: a character with what belongs to it (its marks, selectors and skin
// tone, the characters a zero-width joiner joins to it, a flag's second regional indicator), or a control
// alone. Where it ends, and its columns: the width table's columns of its characters, each counted with what
// follows it in the text (a family of four people joined by U+200D is 2 columns, not 8).
struct Cluster {
  std::size_t end;
  std::int32_t columns;
};
// The clusters of a plain text, in order. Every measure, fit and cut below counts these, so a text that is
// measured to fit in a width is never cut there, and a cut never splits a cluster.
std::vector<Cluster> clusters(std::string_view text);
// Display columns of a plain text: its clusters' columns together.
std::int32_t text_width(std::string_view text);

// The pieces of a text between line feeds (the text library's split).
using internal::text::split_lines;

// The text broken into lines of at most `width` columns (width below 1 counts as 1): each piece between line
// feeds that fits stays whole; a longer one breaks between clusters. Never empty.
std::vector<std::string> wrap_text(std::string_view text, std::int32_t width);

// A line of a text: the bytes from `begin` to `end`.
struct Span {
  std::size_t begin, end;
};
// Appends the lines of wrap_text(text, width) from `from` on as spans of `text`. `from` is the start of a
// piece, or the start of one of the piece's wrapped lines whose first cluster is counted as in the whole
// text (see is_context_free): the lines from there are the same as those of the whole text.
void wrap_spans(std::string_view text, std::size_t from, std::int32_t width, std::vector<Span>& out);

// Whether a byte is a character whose cluster and columns never depend on what follows it (printable ASCII
// but the digits, '#' and '*', which start keycap sequences): the width table's walk leaves it one column
// and plain text before it, whatever comes after. Before one that follows an ASCII character a text's
// clusters break, and the text before measures as it does alone: a text is measured a stretch at a time,
// and a text that grows at its end keeps the clusters it had before its last such character.
bool is_context_free(char c);
// The end of the shortest start of `text` that ends where the text is measured in stretches and is wider
// than `columns`, or the text's end: a cut of that start to `columns` columns, or to a few less (a text
// put before it may join its first cluster), falls where a cut of the whole text does.
std::size_t shown_end(std::string_view text, std::int32_t columns);
// The longest prefix of a plain text within `width` columns.
std::string truncate_to_width(std::string_view text, std::int32_t width);
// Display columns of a styled text.
std::int32_t visible_width(std::string_view text);
// A styled text cut to `width` visible columns, followed by ESC "[0m"; "" for a width of 0 or less.
std::string truncate_styled(std::string_view text, std::int32_t width);

}  // namespace internal::tui
