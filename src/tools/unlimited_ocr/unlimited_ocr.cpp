/*
 * Registers a tool that runs infer.py on one PDF and reports the outcome as a JSON record. The
 * lambda in create checks the call step by step: it reads arguments through the json_*_arg
 * readers, resolves paths against cwd, makes the output directory, settles script, interpreter and
 * time-out, then spawns the process and fills the result. A failed check ends the call with an
 * error text, so later steps can rely on earlier ones. The interpreter choice also reads the
 * process-wide settings, and the script location can come from the environment.
 */
#include "tools/unlimited_ocr/unlimited_ocr.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "tool/tool.hpp"
#include "tools/arguments/arguments.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/spawn/spawn.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// The results' JSON forms: members in write order.
namespace internal::jsonx {

// The keys differ from the member names for the captured output: stdout_text is written as
// "stdout" and stderr_text as "stderr". Reordering the fields changes the JSON text, which the
// tests compare as a whole.
JSONX_RECORD_FORM(tools::unlimited_ocr::UnlimitedOcrResult, field("ocr_engine", &R::ocr_engine),
                  field("pdf_path", &R::pdf_path), field("output_dir", &R::output_dir),
                  field("infer_script", &R::infer_script), field("command", &R::command),
                  field("status", &R::status), field("stdout", &R::stdout_text),
                  field("stderr", &R::stderr_text));

}  // namespace internal::jsonx

namespace tools::unlimited_ocr {

namespace json = platform::json;
using platform::Task;

namespace {

// True for an empty string too, since the search then finds no other character.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r") == std::string::npos; }

// False covers a missing file, a path that is not a regular file, and a lookup that threw. The
// cancellation check comes first in the handler, so that a cancelled call is not reported as a
// missing file.
Task<bool> regular_file(std::string path) {
  try {
    co_return co_await trelmont::fsx::exists_as_file(std::move(path));
  } catch (const std::exception&) {
    tool::rethrow_if_cancelled();
  }
  co_return false;
}

}  // namespace

// One object for the whole process, constructed on first use. interpreter_for reads it on each
// call, so a change applies to tools already created.
Settings& settings() {
  static Settings s;
  return s;
}

json::value UnlimitedOcrResult::to_json() const { return internal::jsonx::write_record(*this); }

// Built by the lambda on the first call and shared by reference afterwards. The defaults given
// here only describe the parameters; the lambda in create applies its own fallbacks, so a changed
// default has to be changed in both places.
const json::value& schema() {
  static const json::value s = [] {
    json::object props;
    props["pdf_path"] = arguments::property(
        "string", "Path to the PDF to OCR. Relative paths are resolved from the Tarnwick working directory.");
    auto out = arguments::property(
        "string", "Directory where Unlimited-OCR should write extracted output. Defaults to raw/extracted.");
    out["default"] = "raw/extracted";
    props["output_dir"] = std::move(out);
    props["unlimited_ocr_root"] = arguments::property(
        "string", "Path to the Unlimited-OCR checkout. If omitted, UNLIMITED_OCR_ROOT is used.");
    props["infer_script"] =
        arguments::property("string", "Path to Unlimited-OCR infer.py. Overrides unlimited_ocr_root.");
    auto py = arguments::property("string", "Python executable used to run infer.py.");
    py["default"] = "python3";
    props["python"] = std::move(py);
    auto timeout = arguments::property("number", "OCR timeout in milliseconds.");
    // 1800000 ms is 30 minutes.
    timeout["default"] = 1800000;
    props["timeout_ms"] = std::move(timeout);
    json::object extra;
    extra["type"] = "array";
    extra["items"] = json::object{{"type", "string"}};
    extra["description"] = "Additional arguments passed after --pdf and --output_dir.";
    extra["default"] = json::array();
    props["extra_args"] = std::move(extra);
    // pdf_path is the sole required parameter; the others have a fallback or can be supplied in
    // another way.
    return json::value(arguments::object_schema(std::move(props), json::array{"pdf_path"}));
  }();
  return s;
}

// A missing member, a value of another type and a blank string all give nullopt, so callers treat
// them alike. Otherwise the text comes back untrimmed: "  x " keeps its spaces.
std::optional<std::string> json_string_arg(const json::value& args, const std::string& key) {
  const auto* v = arguments::member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string s(v->get_string());
  if (blank(s)) return std::nullopt;
  return s;
}

// Truncates toward zero, so 1.9 gives 1 and -0.5 gives 0. Values beyond the 32-bit range are
// clamped before the cast, because converting an out-of-range double to an integer is undefined
// behaviour: 1e12 gives 2147483647.
std::optional<std::int32_t> json_number_arg(const json::value& args, const std::string& key) {
  const auto* v = arguments::member(args, key);
  if (!v || !json::is_number(*v)) return std::nullopt;
  double d = json::as_double(*v);
  // NaN fails both range comparisons below and would reach the cast, so it is handled first.
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(std::trunc(d));
}

// Skips elements that are not strings or are blank instead of refusing the call: ["a", " ", 2,
// "b"] gives "a" and "b". A missing member or a non-array gives an empty list.
std::vector<std::string> json_string_array_arg(const json::value& args, const std::string& key) {
  std::vector<std::string> out;
  const auto* v = arguments::member(args, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array())
    if (e.is_string() && !blank(std::string(e.get_string()))) out.emplace_back(e.get_string());
  return out;
}

// An absolute path is returned unchanged and ignores base.
std::string resolve_path(const std::string& base, const std::string& path) {
  return trelmont::pathx::is_absolute(path) ? path : trelmont::pathx::join(base, path);
}

// Copies the value, because the pointer from getenv may stop being valid once the environment is
// changed.
std::optional<std::string> env_unlimited_ocr_root() {
  const char* v = std::getenv("UNLIMITED_OCR_ROOT");
  if (!v) return std::nullopt;
  return std::string(v);
}

// An explicit script wins over a root argument, and that wins over the environment variable. A
// relative value from any of the three is resolved against cwd: with cwd /w, root "ocr" gives
// /w/ocr/infer.py. None means that no source named a location; whether the file exists is left to
// the caller.
std::optional<std::string> infer_script_from_args(const std::string& cwd, const json::value& args) {
  if (auto script = json_string_arg(args, "infer_script")) return resolve_path(cwd, *script);
  auto root = json_string_arg(args, "unlimited_ocr_root");
  if (!root) root = env_unlimited_ocr_root();
  if (!root) return std::nullopt;
  return trelmont::pathx::join(resolve_path(cwd, *root), "infer.py");
}

// Inside single quotes a POSIX shell treats every character literally except the quote itself.
// Each quote therefore closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. An empty word becomes '' and stays a separate word.
std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Text for the result and the error messages. The process itself is started from the unquoted
// words, so quoting here has no effect on what runs.
std::string render_command(const std::string& program, const std::vector<std::string>& args) {
  std::string out = shell_quote(program);
  for (const auto& a : args) out += " " + shell_quote(a);
  return out;
}

bool is_python_name(const std::string& name) {
  if (name == "python" || name == "python3") return true;
  // The prefix "python3." is 8 characters long, so a size of 8 means that no minor version
  // follows. The digits are then checked from index 8: python3.11 passes, python3.x and
  // python3.1.2 do not.
  if (name.rfind("python3.", 0) != 0 || name.size() == 8) return false;
  return name.find_first_not_of("0123456789", 8) == std::string::npos;
}

std::optional<std::string> interpreter_for(const std::optional<std::string>& requested) {
  const auto& configured = settings().python;
  if (!requested) return configured.value_or("python3");
  // Compared as plain text, without normalising: another spelling of the configured path does not
  // match.
  if (configured && *requested == *configured) return requested;
  if (requested->find('/') == std::string::npos && is_python_name(*requested)) return requested;
  return std::nullopt;
}

tool::Tool<UnlimitedOcrResult> create(const std::string& cwd) {
  using Result = tool::ToolResult<UnlimitedOcrResult>;
  // The lambda holds its own copy of cwd, so the tool does not depend on the caller's string.
  return tool::Tool<UnlimitedOcrResult>::create(
      "Run Unlimited-OCR as Tarnwick's default PDF OCR extractor. It renders/scans PDFs through "
      "Unlimited-OCR's "
      "infer.py entrypoint and writes extracted artifacts to the requested output directory.",
      "unlimited_ocr", schema(), [cwd](json::value args) -> Task<Result> {
        auto pdf_arg = json_string_arg(args, "pdf_path");
        // A number or a blank string gets this same message, since the reader reports both as
        // absent.
        if (!pdf_arg) co_return Result::error("Error: 'pdf_path' parameter is required");
        std::string pdf = resolve_path(cwd, *pdf_arg);
        if (!co_await regular_file(pdf)) co_return Result::error("PDF not found: " + pdf);
        std::string out_dir =
            resolve_path(cwd, json_string_arg(args, "output_dir").value_or("raw/extracted"));
        std::string failure;
        try {
          // The directory is made before the script, interpreter and time-out are checked, so it
          // can exist after a call that one of those checks refuses.
          co_await trelmont::fsx::make_home_aware_directory(out_dir);
        } catch (const std::exception& e) {
          tool::rethrow_if_cancelled();
          failure = "Could not create output directory '" + out_dir + "': " + platform::error_text(e);
        }
        if (!failure.empty()) co_return Result::error(failure);
        auto script = infer_script_from_args(cwd, args);
        if (!script)
          co_return Result::error(
              "Unlimited-OCR is not configured. Set UNLIMITED_OCR_ROOT, pass unlimited_ocr_root, or pass "
              "infer_script.");
        // Only a file named infer.py runs: the tool is the entry point of one known program, not a way to run
        // any script a model names.
        if (std::string(trelmont::pathx::basename(*script)) != "infer.py" || !co_await regular_file(*script))
          co_return Result::error("Unlimited-OCR infer.py not found: " + *script);
        auto requested = json_string_arg(args, "python");
        // Refusal is possible only when an interpreter was requested, which is why the error below
        // may dereference requested.
        auto interpreter = interpreter_for(requested);
        if (!interpreter)
          co_return Result::error(
              "'python' must name a Python interpreter (python, python3 or python3.N, looked up on PATH) or "
              "the interpreter configured in tarnwick.json, got: " +
              *requested);
        const std::string& python = *interpreter;
        std::int32_t timeout = json_number_arg(args, "timeout_ms").value_or(1800000);
        // The check follows truncation, so 0.5 has become 0 and is refused. A missing or
        // non-numeric value has already become the default.
        if (timeout <= 0) co_return Result::error("'timeout_ms' must be a positive integer");
        // The script is the first argument and the interpreter is passed to spawn separately.
        // Extra arguments go last, after the two fixed options.
        std::vector<std::string> argv = {*script, "--pdf", pdf, "--output_dir", out_dir};
        for (auto& extra : json_string_array_arg(args, "extra_args")) argv.push_back(std::move(extra));
        std::string command = render_command(python, argv);
        std::optional<trelmont::spawn::CompletedProcess> done;
        try {
          done = co_await trelmont::spawn::spawn(python, argv, {.stdin = "", .timeout = timeout});
        } catch (const trelmont::spawn::TimedOut& e) {
          failure = "Unlimited-OCR timed out after " + std::to_string(e.timeout()) + " ms.\nSTDOUT:\n" +
                    e.stdout() + "\nSTDERR:\n" + e.stderr();
        } catch (const std::exception& e) {
          tool::rethrow_if_cancelled();
          failure = "Failed to run Unlimited-OCR command " + command + ": " + platform::error_text(e);
        }
        // done stays empty only if spawn threw, and both handlers set failure, so the error always
        // has a text.
        if (!done) co_return Result::error(failure);
        if (done->status != 0)
          co_return Result::error("Unlimited-OCR exited with status " + std::to_string(done->status) +
                                  ".\nCommand: " + command + "\nSTDOUT:\n" + done->stdout + "\nSTDERR:\n" +
                                  done->stderr);
        // status keeps its default of 0, because any other exit status has returned above.
        UnlimitedOcrResult r;
        r.pdf_path = pdf;
        r.output_dir = out_dir;
        r.infer_script = *script;
        r.command = command;
        r.stdout_text = done->stdout;
        r.stderr_text = done->stderr;
        co_return Result(std::move(r));
      });
}

}  // namespace tools::unlimited_ocr
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
