#include "model/file_fault.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include "platform/error.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace model {

namespace pj = platform::json;

std::string json_parse_fault(const pj::ParseError& error, std::string_view text) {
  std::string out = "not valid JSON: ";
  if (error.kind() != pj::ParseError::Kind::InvalidEof || error.line() > 0) return out + error.text();
  // The parser reports an early end without a place: it is where the text ends.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out + "the file is empty";
  std::int64_t line = 1, column = 1;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column;  // one per character, not per byte
    }
  }
  return out + error.text() + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string json_decode_fault(const pj::DecodeError& error) {
  std::string out = "not usable: " + error.text();
  const std::string at = error.pointer();
  if (!at.empty()) out += " at " + at;
  return out;
}

void report_file_fault(const std::string& path, const std::string& fault) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.insert(path).second) return;
  }
  std::string line = std::string(trelmont::pathx::basename(path)) + ": " + path + " is " + fault +
                     "; its settings are not used until it is fixed\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

platform::Task<std::optional<pj::value>> read_config_json(std::string path) {
  if (!co_await trelmont::fsx::exists(path)) co_return std::nullopt;
  std::optional<std::string> text;
  std::exception_ptr unreadable = co_await platform::failure_of(trelmont::fsx::read_product_file(path), text);
  if (unreadable) {
    if (platform::is_cancellation(unreadable)) std::rethrow_exception(unreadable);
    report_file_fault(path, "not readable: " + platform::error_text(unreadable));
    co_return std::nullopt;
  }
  std::optional<pj::value> doc;
  try {
    doc = pj::parse(*text);
  } catch (const pj::ParseError& e) {
    report_file_fault(path, json_parse_fault(e, *text));
  } catch (const std::exception& e) {
    report_file_fault(path, "not valid JSON: " + platform::error_text(e));
  }
  co_return doc;
}

}  // namespace model
