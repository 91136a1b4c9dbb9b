#pragma once
// The unlimited_ocr tool: runs the infer.py script of a local Unlimited-OCR checkout on one PDF with a Python
// interpreter, bounded by a time-out, and reports the command's outcome. Relative paths resolve against the
// agent's working directory.

#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace tool {
template <class T>
struct Tool;
}

namespace tools::unlimited_ocr {

// Settings of the tool, filled from the configuration at start-up.
struct Settings {
  // An interpreter path the user configured: run when the call names no interpreter, and accepted when a
  // call names exactly it. Without it only the bare names python, python3 and python3.N (looked up on
  // PATH) run, so a model cannot run a planted executable that merely has such a name.
  std::optional<std::string> python;
};
Settings& settings();

struct UnlimitedOcrResult {
  std::string ocr_engine = "unlimited-ocr";
  std::string pdf_path, output_dir, infer_script, command;
  std::int32_t status = 0;
  std::string stdout_text, stderr_text;
  platform::json::value to_json() const;
};

// The parameter schema, built once.
const platform::json::value& schema();
// The typed tool "unlimited_ocr" for an agent working in `cwd`.
tool::Tool<UnlimitedOcrResult> create(const std::string& cwd);

std::optional<std::string> json_string_arg(const platform::json::value& args, const std::string& key);
std::optional<std::int32_t> json_number_arg(const platform::json::value& args, const std::string& key);
std::vector<std::string> json_string_array_arg(const platform::json::value& args, const std::string& key);
std::string resolve_path(const std::string& base, const std::string& path);
std::optional<std::string> env_unlimited_ocr_root();
std::optional<std::string> infer_script_from_args(const std::string& cwd, const platform::json::value& args);
std::string render_command(const std::string& program, const std::vector<std::string>& args);
std::string shell_quote(const std::string& word);
// Whether `name` is a Python interpreter's file name: python, python3 or python3.N.
bool is_python_name(const std::string& name);
// The interpreter a call runs: `requested` when it is a bare interpreter name or the configured path, the
// configured path or "python3" when there is no request; none when the request is refused.
std::optional<std::string> interpreter_for(const std::optional<std::string>& requested);

}  // namespace tools::unlimited_ocr
