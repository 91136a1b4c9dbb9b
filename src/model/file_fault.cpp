#include "model/file_fault.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include "platform/error.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace model {

namespace pj = platform::json;

namespace {

// "line L, column C" of the place just after `before`, the text that precedes it (past a byte-order mark,
// which no editor shows): columns count characters, not bytes.
std::string place_after(std::string_view before) {
  std::int64_t line = 1, column = 1;
  for (char c : before) {
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

std::string json_parse_fault(const pj::ParseError& error, std::string_view text) {
  std::string out = "not valid JSON: ";
  if (error.kind() != pj::ParseError::Kind::InvalidEof || error.line() > 0) return out + error.text();
  // The parser reports an early end without a place: it is where the text ends.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out + "the file is empty";
  return out + error.text() + " at " + place_after(text);
}

std::optional<std::string> json_utf8_fault(std::string_view bytes) {
  const std::size_t bad = platform::utf::find_invalid(bytes);
  if (bad == std::string_view::npos) return std::nullopt;
  constexpr std::string_view hex = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(bytes[bad]);
  return "not valid JSON: the byte 0x" + std::string{hex[byte >> 4], hex[byte & 0xF]} + " at offset " +
         std::to_string(bad) + " (" +
         place_after(platform::utf::without_byte_order_mark(bytes.substr(0, bad))) +
         ") is not UTF-8, which JSON text is";
}

std::string json_decode_fault(const pj::DecodeError& error) {
  std::string out = "not usable: " + error.text();
  const std::string at = error.pointer();
  if (!at.empty()) out += " at " + at;
  return out;
}

void say_once_per_file(const std::string& path, const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.insert(path).second) return;
  }
  platform::terminal::say(stderr, line);
}

void report_file_fault(const std::string& path, const std::string& fault) {
  // A file where a folder on the way should be (a `.ostrane` that is a plain file) is one cause for every
  // settings file below it: one line names it, whichever of them is read first.
  if (fault.starts_with("not readable"))
    if (auto blocking = trelmont::fsx::non_folder_on_the_way(std::string(trelmont::pathx::dirname(path)))) {
      say_once_per_file(*blocking, *blocking +
                                       " is left alone: it is not a folder; its settings are not used "
                                       "until it is fixed");
      return;
    }
  say_once_per_file(path, std::string(trelmont::pathx::basename(path)) + ": " + path + " is " + fault +
                              "; its settings are not used until it is fixed");
}

ConfigDocument read_config_document_now(const std::string& path) {
  constexpr auto kBound = trelmont::fsx::bounds::kSettingsFileBytes;
  ConfigDocument out;
  std::optional<std::string> text;
  try {
    text = trelmont::fsx::read_product_file_now(path, kBound, true);
  } catch (const trelmont::fsx::RefusedEntry& e) {
    // The file itself left alone is named once: "<path> is left alone: <why>" (the folders of its way
    // that others may write named after it, each on its line).
    const std::string refusal = e.text();
    const std::string own = path + " is ";
    out.fault = refusal.starts_with(own) && e.path() == path
                    ? refusal.substr(own.size())
                    : "not readable: " + trelmont::fsx::bounds::read_failure_text(e);
    return out;
  } catch (const std::exception& e) {
    if (platform::is_cancellation(std::current_exception())) throw;
    out.fault = "not readable: " + trelmont::fsx::bounds::read_failure_text(e);
    return out;
  }
  if (!text) return out;
  // JSON text is UTF-8: a byte that is not is named with its place, and the file is not used, rather than
  // read with U+FFFD in a key or a name where the file's author wrote something else.
  if (auto fault = json_utf8_fault(*text)) {
    out.fault = std::move(fault);
    return out;
  }
  try {
    out.doc = pj::parse_settings(*text);
    out.text = std::move(*text);
  } catch (const pj::ParseError& e) {
    out.fault = json_parse_fault(e, platform::utf::without_byte_order_mark(*text));
  } catch (const std::exception& e) {
    out.fault = "not valid JSON: " + platform::error_text(e);
  }
  return out;
}

platform::Task<ConfigDocument> read_config_document(std::string path) {
  co_return co_await platform::run_blocking([&] { return read_config_document_now(path); });
}

platform::Task<std::optional<pj::value>> read_config_json(std::string path) {
  ConfigDocument read = co_await read_config_document(path);
  if (read.fault) report_file_fault(path, *read.fault);
  co_return std::move(read.doc);
}

}  // namespace model
