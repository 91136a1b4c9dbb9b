#include "tools/read_file/read_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/jsonx/jsonx.hpp"
#include "internal/jsonx/record.hpp"
#include "internal/tiktoken/tiktoken.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "tools/arguments/arguments.hpp"
#include "trelmont/fsx/beneath.hpp"

// The arguments' and result's JSON forms: members in decode and write order.
namespace internal::jsonx {

namespace rf = tools::read_file;

JSONX_RECORD_FORM(rf::ReadFileInput, field("path", &R::path), field("start_line", &R::start_line),
                  field("end_line", &R::end_line));

JSONX_RECORD_FORM(rf::ReadFileToolResult, field("path", &R::path), field("content", &R::content),
                  field("start_line", &R::start_line), field("end_line", &R::end_line));

}  // namespace internal::jsonx

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace tools::read_file {

namespace json = platform::json;
namespace jsonx = internal::jsonx;
namespace fsx = trelmont::fsx;
using ToolResult = tool::ToolResult<ReadFileToolResult>;

ReadFileInput ReadFileInput::from_json(const json::value& v, const jsonx::Path& path) {
  return jsonx::read_record<ReadFileInput>(v, path);
}

json::value ReadFileToolResult::to_json() const { return jsonx::write_record(*this); }

const std::string& description() {
  static const std::string d =
      "Read the contents of a file at the specified path.\n"
      "Use this when you need to examine the contents of an existing file,\n"
      " for example to analyze code, review text files, or extract information from configuration files.\n"
      "For very large files (>25000 tokens), the tool will return an error and ask you to use start_line\n"
      "and end_line to target a smaller range or <search_files> to find a specific part of the file.\n"
      "Supports reading specific line ranges with [start_line, end_line) format (1-indexed, end_line "
      "exclusive).\n"
      "\n"
      "When reading a DidaRor file:\n"
      "- The file is only part of the package; look at other files before concluding structure.";
  return d;
}

const json::value& schema() {
  static const json::value s = arguments::object_schema(
      json::object{
          {"path", arguments::property(
                       "string", "The path of the file to read, relative to the current working directory")},
          {"start_line",
           arguments::property(
               "number",
               "Optional starting line number (1-indexed, inclusive). When specified with end_line, "
               "only reads the specified line range.")},
          {"end_line",
           arguments::property(
               "number",
               "Optional ending line number (1-indexed, exclusive). When specified with start_line, "
               "only reads the specified line range.")},
      },
      json::array{"path"});
  return s;
}

std::size_t count_file_tokens(std::string_view text) { return internal::tiktoken::cl100k_base().count(text); }

std::size_t count_file_tokens_up_to(std::string_view text, std::size_t limit) {
  constexpr std::size_t kBlock = std::size_t{64} * 1024;
  const internal::tiktoken::Encoding& encoding = internal::tiktoken::cl100k_base();
  std::size_t total = 0;
  while (!text.empty() && total <= limit) {
    std::size_t cut = text.size();
    for (std::size_t at = text.find('\n', kBlock); at != std::string_view::npos;
         at = text.find('\n', at + 1)) {
      if (at + 1 < text.size()) {
        char next = text[at + 1];
        if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) {
          cut = at + 1;
          break;
        }
      }
    }
    total += encoding.count(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return total;
}

namespace {

// The bytes read at once; with the kept answer this is all a call holds of the file.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// The longest token of the encoding in bytes: an answer of more than kMaxTokens times this many bytes
// holds more than kMaxTokens tokens whatever its text, so it is refused without being kept or counted.
std::size_t answer_byte_bound() {
  static const std::size_t bound = [] {
    const internal::tiktoken::Encoding& encoding = internal::tiktoken::cl100k_base();
    std::size_t longest = 1;
    std::size_t seen = 0;
    for (internal::tiktoken::Rank rank = 0; seen < encoding.size() && rank < 2 * encoding.size() + 1024;
         ++rank) {
      std::string_view bytes = encoding.decode_token(rank);
      if (bytes.empty()) continue;
      ++seen;
      longest = std::max(longest, bytes.size());
    }
    return kMaxTokens * longest;
  }();
  return bound;
}

// One pass over a file: its number of lines (a text ending in "\n" has an empty last line) and the lines
// `first` to `last` joined by "\n", as long as those stay within `bound` bytes.
struct Scan {
  std::int64_t lines = 1;
  std::string content;
  bool over_bound = false;
};

// Reads the file in blocks, checking that it is UTF-8 (Utf8Error with the offset in the file) and keeping
// only the selected lines. The reading stops once line `last` is complete (what follows cannot change the
// answer: the file has more lines than the range asks for) or once the kept lines are past `bound` (the
// answer is a refusal then, whatever follows). Blocking.
Scan scan_file(int fd, std::int64_t first, std::int64_t last, std::size_t bound) {
  Scan scan;
  std::string block(kBlock + 4, '\0');
  std::size_t carried = 0;  // bytes of a split character moved to the block's front
  std::size_t offset = 0;   // of block[0] in the file
  auto keep = [&](std::string_view piece) {
    if (scan.over_bound) return;
    if (scan.content.size() + piece.size() > bound) {
      scan.over_bound = true;
      std::string().swap(scan.content);
      return;
    }
    scan.content.append(piece);
  };
  bool complete = false;
  while (!complete) {
    ssize_t n = ::read(fd, block.data() + carried, kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::OsError(errno, "read");
    }
    std::size_t filled = carried + static_cast<std::size_t>(n);
    std::string_view data(block.data(), filled);
    // The end of a character the next block completes moves to the block's front.
    std::size_t tail = n == 0 ? 0 : data.size() - platform::utf::whole_characters_end(data);
    data.remove_suffix(tail);
    if (std::size_t bad = platform::utf::find_invalid(data); bad != std::string_view::npos) {
      throw platform::utf::Utf8Error(offset + bad);
    }
    for (std::size_t pos = 0; pos < data.size();) {
      std::size_t nl = data.find('\n', pos);
      std::size_t end = nl == std::string_view::npos ? data.size() : nl;
      if (scan.lines >= first && scan.lines <= last) keep(data.substr(pos, end - pos));
      if (nl == std::string_view::npos) break;
      if (scan.lines >= first && scan.lines < last) keep("\n");
      ++scan.lines;
      pos = nl + 1;
      if (scan.lines > last) break;
    }
    complete = n == 0 || scan.lines > last || scan.over_bound;
    offset += data.size();
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(data.size()),
              block.begin() + static_cast<std::ptrdiff_t>(filled), block.begin());
    carried = tail;
  }
  return scan;
}

// The size of the open file `fd`.
std::uint64_t file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw platform::OsError(errno, "fstat");
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

platform::Task<ToolResult> execute_read_file_tool(const file::Manager& manager, json::value args) {
  ReadFileInput input;
  try {
    input = ReadFileInput::from_json(args);
  } catch (const json::DecodeError& e) {
    co_return ToolResult::error("Error: Invalid arguments provided to read_file tool: " + e.decode_text(),
                                std::make_shared<const json::DecodeError>(e));
  }
  const std::string refused = "Error reading file: Path must stay inside the current workspace";
  std::optional<std::string> relative = manager.relative_scoped(input.path);
  if (!relative) co_return ToolResult::error(refused);

  // The lines kept while reading: from start_line (when it is valid) to end_line (when it is valid and
  // above it). Arguments that fail are reported below, after the read, in the order they are checked.
  std::int64_t first = input.start_line && *input.start_line >= 1 ? *input.start_line : 1;
  std::int64_t last = input.end_line && *input.end_line > first ? *input.end_line : INT64_MAX;
  std::optional<std::string> failed;
  Scan scan;
  try {
    const std::string& root = manager.root();
    const bool whole = !input.start_line && !input.end_line;
    scan = co_await platform::run_blocking([&] {
      fsx::Beneath beneath(root);
      fsx::File file = beneath.open_regular(*relative, UINT64_MAX);
      // A whole file larger than any answer may be is refused by its size, before any of it is read.
      if (whole && file_size(file.fd()) > answer_byte_bound()) {
        Scan refused_by_size;
        refused_by_size.over_bound = true;
        return refused_by_size;
      }
      return scan_file(file.fd(), first, last, answer_byte_bound());
    });
  } catch (const platform::OsError& e) {
    tool::rethrow_if_cancelled();
    if (fsx::is_outside(e)) {
      failed = refused;
    } else if (e.code() == ENOENT) {
      failed = "Error reading file: File not found: " + input.path;
    } else if (e.code() == EISDIR) {
      failed = "Error reading file: Path is a directory: " + input.path;
    } else {
      failed = "Error reading file: " + e.text();
    }
  } catch (const std::exception& e) {
    tool::rethrow_if_cancelled();
    failed = "Error reading file: " + platform::error_text(e);
  }
  if (failed) co_return ToolResult::error(*failed);

  const std::int64_t count = scan.lines;
  std::int64_t start = 1;
  if (input.start_line) {
    std::int64_t v = *input.start_line;
    if (v < 1) co_return ToolResult::error("Error: start_line must be >= 1, got " + std::to_string(v));
    if (v > count) {
      co_return ToolResult::error("Error: start_line (" + std::to_string(v) + ") must be <= total lines (" +
                                  std::to_string(count) + "), got " + std::to_string(v));
    }
    start = v;
  }
  std::int64_t end = count;
  if (input.end_line) {
    std::int64_t v = *input.end_line;
    if (v < 1) co_return ToolResult::error("Error: end_line must be >= 1, got " + std::to_string(v));
    if (v <= start) {
      co_return ToolResult::error("Error: end_line (" + std::to_string(v) +
                                  ") must be greater than start_line (" + std::to_string(start) + ")");
    }
    end = std::min(v, count);
  }
  std::string content = std::move(scan.content);

  std::size_t tokens = kMaxTokens + 1;
  try {
    if (!scan.over_bound) tokens = count_file_tokens_up_to(content, kMaxTokens);
  } catch (const std::exception& e) {
    failed = "Error: Failed to count tokens for file: " + platform::error_text(e);
  }
  if (failed) co_return ToolResult::error(*failed);
  if (tokens > kMaxTokens) {
    if (!input.start_line && !input.end_line) {
      co_return ToolResult::error(
          "Error: File content is too large (> 25000 tokens). Use start_line and end_line to read a smaller "
          "range of "
          "the file, or use <search_files> to find a specific part of the file to read.");
    }
    co_return ToolResult::error(
        "Error: The specified range is still too large (> 25000 tokens). Please specify an even smaller "
        "range using "
        "start_line and end_line, or use <search_files> to find a specific part of the file to read.");
  }
  co_return ReadFileToolResult{std::move(input.path), std::move(content), static_cast<std::int32_t>(start),
                               static_cast<std::int32_t>(end)};
}

tool::Tool<ReadFileToolResult> create(file::Manager manager) {
  auto shared = std::make_shared<const file::Manager>(std::move(manager));
  return tool::Tool<ReadFileToolResult>::create(
      description(), "read_file", schema(),
      [shared](json::value args) { return execute_read_file_tool(*shared, std::move(args)); });
}

}  // namespace tools::read_file
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
