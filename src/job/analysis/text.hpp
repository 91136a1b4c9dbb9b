#pragma once
// Joining the pieces of a prompt, a report or a note: the parts in order with the separator between
// neighbours (nothing before the first or after the last; no parts give the empty text).

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace job {

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator);
std::string join_texts(std::initializer_list<std::string_view> parts, std::string_view separator);
// The lines joined with "\n".
std::string join_lines(const std::vector<std::string>& lines);

// The pieces between the "\n" bytes, in order: one more than there are line feeds, so a text ending in "\n"
// ends with an empty line and the empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// split_lines with each line trimmed by trim_job_text.
std::vector<std::string_view> trimmed_lines(std::string_view text);

}  // namespace job
