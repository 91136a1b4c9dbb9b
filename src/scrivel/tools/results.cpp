#include "scrivel/tools/results.hpp"

#include <algorithm>
#include <array>

#include "platform/text/utf.hpp"
#include "scrivel/journal/json.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

json::object tool_result(std::string_view tool, bool ok, std::string_view message, std::string_view output,
                         json::object metadata) {
  json::object out;
  out["tool"] = tool;
  out["ok"] = ok;
  out["is_error"] = !ok;
  out["message"] = message;
  out["output"] = output;
  out["metadata"] = std::move(metadata);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

constexpr std::array<std::string_view, 10> kTools = {"read",         "write", "edit",     "apply_patch",
                                                     "revert_patch", "shell", "roza_ide", "roza_cmd",
                                                     "roza_check",   "finish"};

constexpr std::array<std::string_view, 16> kRiskyShell = {
    "rm ",      "sudo ",     "curl ",        "wget ",       "ssh ",         "scp ",
    "git push", "git reset", "roza publish", "npm publish", "pnpm publish", "npm install",
    "pnpm add", "yarn add",  "pip install",  "brew "};

}  // namespace

json::object tool_ok_result(std::string_view tool, std::string_view message, std::string_view output,
                            json::object metadata) {
  return tool_result(tool, true, message, output, std::move(metadata));
}

json::object tool_error_result(std::string_view tool, std::string_view message, std::string_view output,
                               json::object metadata) {
  return tool_result(tool, false, message, output, std::move(metadata));
}

json::object cap_tool_output(std::string_view text, std::int64_t max_output_chars) {
  std::int64_t limit = max_output_chars <= 0 ? 12000 : std::min<std::int64_t>(max_output_chars, 50000);
  auto length = static_cast<std::int64_t>(platform::utf::utf16_length(text));
  bool truncated = length > limit;
  json::object out;
  out["output"] = truncated ? platform::utf::truncate_utf16(text, static_cast<std::size_t>(limit)) : text;
  out["truncated"] = truncated;
  out["max_output_chars"] = limit;
  out["char_count"] = length;
  return out;
}

std::string scrivel_tool_name(const json::value& call) {
  auto name = scrivel_json_string(call, "tool", "");
  if (name.empty()) name = scrivel_json_string(call, "name", "");
  if (name.empty()) name = scrivel_json_string(json_object_field_or_empty(call, "tool_call"), "name", "");
  return name;
}

std::string tool_command_id(const json::value& call) {
  auto id = scrivel_json_string(call, "command_id", "");
  if (id.empty())
    id = scrivel_json_string(json_object_field_or_empty(call, "command_packet"), "command_id", "");
  if (id.empty()) id = scrivel_json_string(json_object_field_or_empty(call, "packet"), "command_id", "");
  return id;
}

json::object tool_arguments(const json::value& call) { return json_object_field_or_empty(call, "arguments"); }

bool tool_supported(std::string_view tool) {
  return std::find(kTools.begin(), kTools.end(), tool) != kTools.end();
}

json::object tool_finish(const json::object& arguments) {
  auto answer = scrivel_json_string(arguments, "answer", "");
  json::object metadata;
  metadata["answer"] = answer;
  return tool_ok_result("finish", "finished", answer, std::move(metadata));
}

std::vector<std::string> tool_diff_side(std::string_view prefix, std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t from = 0;
  std::size_t pieces = 0;
  for (;;) {
    auto nl = text.find('\n', from);
    auto piece = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (++pieces > 80) {
      lines.push_back(std::string(prefix) + "... diff truncated after 80 lines");
      break;
    }
    lines.push_back(std::string(prefix) + std::string(piece));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return lines;
}

std::string tool_unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                              bool existed) {
  if (old_text == new_text) return "";
  std::string out = "--- ";
  out += existed ? "a/" + std::string(path) : std::string("/dev/null");
  out += "\n+++ b/";
  out += path;
  out += "\n@@\n";
  for (const auto& line : tool_diff_side("-", old_text)) out += line + "\n";
  for (const auto& line : tool_diff_side("+", new_text)) out += line + "\n";
  return out;
}

std::string runtime_tool_approval_reason(const json::value& call) {
  auto arguments = tool_arguments(call);
  auto explicit_flag = [](const json::value& v) {
    const auto* object = v.if_object();
    if (!object) return false;
    const auto* flag = object->if_contains("requires_approval");
    return flag && flag->is_bool() && flag->as_bool();
  };
  if (explicit_flag(call) || explicit_flag(arguments))
    return "This operation explicitly requires operator approval.";
  auto mode = [&]() -> std::string {
    if (const auto* object = call.if_object())
      if (const auto* own = object->if_contains("approval"); own && own->is_string())
        return std::string(own->as_string());
    return scrivel_json_string(arguments, "approval", "");
  }();
  if (mode == "operator") return "This operation crosses an operator-controlled boundary.";
  auto tool = scrivel_json_string(call, "tool", "");
  if (tool == "shell") {
    auto command = ascii_lower(scrivel_json_string(arguments, "cmd", ""));
    for (auto risky : kRiskyShell)
      if (command.find(risky) != std::string::npos)
        return "This shell command can affect external systems, dependencies, or broad workspace state.";
    return "";
  }
  if (tool == "roza_cmd") {
    auto text = ascii_lower(json::write(arguments));
    if (text.find("--update") != std::string::npos || text.find("publish") != std::string::npos)
      return "This Roza command can update accepted outputs or publish a package.";
  }
  return "";
}

}  // namespace scrivel
