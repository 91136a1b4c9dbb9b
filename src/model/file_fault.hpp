#pragma once
// Configuration files that exist but cannot be used (tarnwick.json, providers.json, models/models.json): the
// one line that says so on standard error, once per file and process, whichever reader meets it first.
//
// Usage:
//   auto doc = co_await model::read_config_json(path);  // none, and the fault said, when it cannot be used
//   model::report_file_fault(path, "not usable: Missing field id at /providers/qwen/models/0");

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace model {

// The fault text for `text`, a file's contents, which `error` refused: "not valid JSON: " and the parser's
// message with its line and column (for an early end, where the input ends).
std::string json_parse_fault(const platform::json::ParseError& error, std::string_view text);

// The fault text for a settings file's bytes that are not UTF-8, which JSON text is (RFC 8259): "not valid
// JSON: the byte 0xE9 at offset 57 (line 3, column 12) is not UTF-8, which JSON text is"; none when they are.
std::optional<std::string> json_utf8_fault(std::string_view bytes);

// The fault text for a document that parsed but whose members do not decode: "not usable: <message> at
// <JSON pointer>".
std::string json_decode_fault(const platform::json::DecodeError& error);

// Says on standard error, once per `path` and process: "<file name>: <path> is <fault>; its settings are
// not used until it is fixed".
void report_file_fault(const std::string& path, const std::string& fault);
// Says `line` (ended here) on standard error, once per `path` and process, whatever was said of it before
// through report_file_fault or here.
void say_once_per_file(const std::string& path, const std::string& line);

// What a configuration file holds: its JSON document, or why it cannot be used (the fault text); neither
// when no file is there. The file is read as a project's or the home's product file (read_product_file),
// without blocking and within the settings bound: a FIFO, a device, a file past the bound, or a FIFO or
// a file where a folder on its way should be, is a fault ("not readable: ..."), never a hang or an error.
// Its bytes are taken strictly as UTF-8: one that is not is a fault (json_utf8_fault).
struct ConfigDocument {
  std::optional<platform::json::value> doc;
  std::optional<std::string> fault;
  std::string text;  // the bytes `doc` was parsed from (for a writer that keeps the file's layout)
};
platform::Task<ConfigDocument> read_config_document(std::string path);
// The same on the calling thread, for a settings file read before any other work (the home's services).
ConfigDocument read_config_document_now(const std::string& path);

// The JSON document at `path` (read_config_document); a fault is reported (report_file_fault) and gives
// none.
platform::Task<std::optional<platform::json::value>> read_config_json(std::string path);

}  // namespace model
