#pragma once
// Terminal helpers for the line editor and the full-screen chat. Failures raise trelmont::errno_::Errno.

#include <cstdint>
#include <utility>

namespace internal::tty {

// Switches the terminal behind `fd` to raw input: no echo, no line buffering, no signal keys (Ctrl-C arrives
// as byte 3), 8-bit characters, reads return after one byte. Output processing keeps its state, with line
// feeds mapped to carriage return plus line feed. The previous attributes are not kept.
void set_raw_mode(int fd);

// (rows, columns) of the terminal on standard input.
std::pair<std::int32_t, std::int32_t> window_size();

}  // namespace internal::tty
