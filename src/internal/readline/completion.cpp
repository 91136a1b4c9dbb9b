/*
 * Completes the text before the cursor on Tab. tab_complete asks the completer for candidates and
 * tab_completer either inserts what they agree on or, on a second Tab in a row, lists them in
 * columns. Errors from either step are written to the terminal instead of ending the input.
 */
#include <exception>

#include "internal/readline/readline.hpp"
#include "internal/readline/unicode/width/width.hpp"
#include "platform/text/utf.hpp"

namespace internal::readline {

namespace {

std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const platform::Error& err) {
    return err.text();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

platform::Task<void> Interface::tab_complete(bool last_was_tab) {
  if (!completer) co_return;
  if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
        std::string before = platform::utf::decode_lossy(std::string_view(buffer).substr(0, cursor));
        auto result = co_await (*completer)(std::move(before));
        co_await tab_completer(last_was_tab, result);
      }))
    co_await terminal_->write("Tab completion error: " + error_text(failure));
}

// `completed` is the text the candidates replace. Its length in bytes is cut from their front
// without comparing the two.
platform::Task<void> Interface::tab_completer(
    bool last_was_tab, const std::pair<std::vector<std::string>, std::string>& result) {
  const auto& [candidates, completed] = result;
  std::size_t n = completed.size();
  if (candidates.empty()) co_return;
  if (candidates.size() == 1) {
    // A candidate shorter than the text it completes has nothing to add.
    if (candidates.front().size() > n) co_await insert_string(std::string_view(candidates.front()).substr(n));
    co_return;
  }
  // An empty candidate is a row break in the listing; left in, it would make the common prefix
  // empty.
  std::vector<std::string> named;
  for (const std::string& c : candidates) {
    if (!c.empty()) named.push_back(c);
  }
  std::string prefix = common_prefix(named);
  // For "fo" with "foobar" and "foobaz" the prefix is "fooba", so "oba" is inserted.
  if (prefix.size() > n) {
    co_await insert_string(std::string_view(prefix).substr(n));
    co_return;
  }
  if (!last_was_tab) co_return;
  push_to_undo_stack(buffer, cursor);

  std::vector<std::int64_t> widths;
  std::int64_t widest = 0;
  for (const std::string& c : candidates) {
    widths.push_back(unicode::width::string(c));
    widest = std::max(widest, widths.back());
  }
  std::int64_t column_width = widest + 2;
  // With 80 columns and a widest candidate of 18, each cell takes 20 and a row holds 4. A result
  // of 0, from a cell wider than the terminal, becomes 1.
  std::int64_t per_row = columns() / column_width;
  if (per_row < 2) per_row = 1;
  std::string out = "\r\n";
  // `pad` is the space owed after the last candidate, written only if another follows on that row.
  std::int64_t k = 0, pad = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& c = candidates[i];
    if (c.empty() || k == per_row) {
      out += "\r\n";
      k = 0;
      pad = 0;
    } else {
      out.append(static_cast<std::size_t>(std::max<std::int64_t>(pad, 0)), ' ');
    }
    if (c.empty()) {
      out += "\r\n";
    } else {
      out += c;
      ++k;
      pad = column_width - widths[i];
    }
  }
  // k is 0 when the last candidate was empty, and its line breaks are already written.
  if (k != 0) out += "\r\n\r\n";
  co_await terminal_->write(out);
  // The listing moved the cursor below the line; the line is drawn afresh under it.
  cursor_row = 0;
  co_await refresh_line();
}

}  // namespace internal::readline
