#include "job/proposal/packet.hpp"

#include <array>

#include "job/analysis/contracts.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/proposal/identity.hpp"
#include "job/proposal/plan.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace json = boost::json;
using platform::json::DecodeError;
using platform::json::PathElement;

namespace {

constexpr std::string_view kPrefix = "ExternalProposalPacket: ";

[[noreturn]] void fail(const std::string& message, std::vector<PathElement> path = {}) {
  throw DecodeError(std::string(kPrefix) + message, std::move(path));
}

std::optional<std::string> first_text_field(const json::object& object,
                                            std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto value = external_packet_string_field(object, key)) return value;
  return std::nullopt;
}

json::value output_contract_of(const json::value* v) {
  const std::vector<PathElement> at{std::string("output_contract")};
  if (!v) fail("missing output_contract");
  if (v->is_string()) {
    auto trimmed = trim_job_text(v->get_string());
    if (trimmed.empty()) fail("output_contract must be non-blank", at);
    return json::string(trimmed);
  }
  if (v->is_array()) {
    const auto& array = v->get_array();
    if (array.empty()) fail("output_contract array must not be empty", at);
    json::array entries;
    for (std::size_t i = 0; i < array.size(); ++i) {
      std::vector<PathElement> entry_at{std::string("output_contract"), i};
      if (!array[i].is_string()) fail("output_contract array entries must be strings", entry_at);
      auto trimmed = trim_job_text(array[i].get_string());
      if (trimmed.empty()) fail("output_contract array entries must be non-blank strings", entry_at);
      entries.emplace_back(json::string(trimmed));
    }
    return entries;
  }
  if (v->is_object()) {
    if (v->get_object().empty()) fail("output_contract object must not be empty", at);
    return json::value(*v, {});
  }
  fail("output_contract must be string, array, or object", at);
}

std::vector<std::string> required_list(const json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  std::string name(key);
  if (!v) fail("missing " + name);
  if (!v->is_array()) fail(name + " must be an array of strings", {name});
  const auto& array = v->get_array();
  if (array.empty()) fail(name + " must not be empty", {name});
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (!array[i].is_string()) fail(name + " must be an array of strings", {name, i});
    auto trimmed = trim_job_text(array[i].get_string());
    if (trimmed.empty()) fail(name + " entries must be non-blank strings", {name, i});
    entries.emplace_back(trimmed);
  }
  return entries;
}

void refuse_system_owned_keys(const json::object& metadata) {
  if (metadata.contains(kProviderCommandKey))
    fail("metadata must not set provider_command",
         {std::string("metadata"), std::string(kProviderCommandKey)});
  for (std::string_view nested : {"profile_metadata", "step_metadata"})
    if (const auto* inner = metadata.if_contains(nested); inner && inner->is_object())
      if (inner->get_object().contains(kProviderCommandKey))
        fail("metadata must not set provider_command",
             {std::string("metadata"), std::string(nested), std::string(kProviderCommandKey)});
}

json::array string_array(const std::vector<std::string>& items) {
  json::array array;
  for (const auto& item : items) array.emplace_back(item);
  return array;
}

std::optional<std::string> root_before(std::string_view path, std::string_view marker) {
  auto normalized = trelmont::pathx::normalize(path);
  auto at = normalized.find(marker);
  if (at == std::string::npos || at == 0) return std::nullopt;
  return normalized.substr(0, at);
}

}  // namespace

std::optional<std::string> external_packet_string_field(const json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  auto trimmed = trim_job_text(v->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> external_packet_string_list(const json::value* v) {
  std::vector<std::string> items;
  if (!v) return items;
  if (v->is_string()) {
    auto trimmed = trim_job_text(v->get_string());
    if (!trimmed.empty()) items.emplace_back(trimmed);
  } else if (v->is_array()) {
    for (const auto& entry : v->get_array()) {
      if (!entry.is_string()) continue;
      auto trimmed = trim_job_text(entry.get_string());
      if (!trimmed.empty()) items.emplace_back(trimmed);
    }
  }
  return items;
}

ExternalProposalPacket ExternalProposalPacket::from_json(const json::value& v) {
  const auto* object = v.if_object();
  if (!object) fail("expected object");
  ExternalProposalPacket packet;
  packet.packet_id = first_text_field(*object, {"packet_id", "source_id", "id"});
  packet.title = external_packet_string_field(*object, "title");
  packet.summary = first_text_field(*object, {"summary", "overview"});
  if (auto request = first_text_field(*object, {"request_text", "request", "goal", "objective"}))
    packet.request_text = *request;
  else if (packet.title)
    packet.request_text = packet.summary ? *packet.title + "\n\n" + *packet.summary : *packet.title;
  else
    fail("missing request_text/request/goal/objective/title");
  auto profile = external_packet_string_field(*object, "profile");
  if (!profile) fail("missing profile");
  packet.profile = *profile;
  packet.output_contract = output_contract_of(object->if_contains("output_contract"));
  packet.source_path = external_packet_string_field(*object, "source_path");
  packet.source_page = external_packet_string_field(*object, "source_page");
  packet.context_pages = required_list(*object, "context_pages");
  packet.related_pages = external_packet_string_list(object->if_contains("related_pages"));
  packet.skill_paths = required_list(*object, "skill_paths");
  packet.notes = external_packet_string_list(object->if_contains("notes"));
  packet.tags = external_packet_string_list(object->if_contains("tags"));
  if (const auto* metadata = object->if_contains("metadata")) {
    if (!metadata->is_object()) fail("metadata must be object", {std::string("metadata")});
    refuse_system_owned_keys(metadata->get_object());
    packet.metadata = json::object(metadata->get_object(), {});
  }
  return packet;
}

OrText<ExternalProposalPacket> parse_external_proposal_packet_json(const json::value& v) {
  try {
    return ExternalProposalPacket::from_json(v);
  } catch (const DecodeError& e) {
    return OrText<ExternalProposalPacket>::refused("Invalid external proposal packet: " + e.decode_text());
  }
}

OrText<ExternalProposalPacket> parse_external_proposal_packet_text(std::string_view text) {
  json::value v;
  try {
    v = platform::json::parse(text);
  } catch (const std::exception& e) {
    return OrText<ExternalProposalPacket>::refused("Failed to parse external proposal packet JSON: " +
                                                   platform::error_text(e));
  }
  return parse_external_proposal_packet_json(v);
}

std::string external_proposal_packet_summary(const ExternalProposalPacket& packet) {
  if (packet.summary) return *packet.summary;
  return "Imported external proposal packet. This proposal uses the existing confirm and execution "
         "lifecycle.";
}

std::optional<std::string> wardel_packet_workspace_root(std::string_view packet_path) {
  return root_before(packet_path, "/wardel/jobs/");
}

std::optional<std::string> source_path_workspace_root(const std::optional<std::string>& source_path) {
  if (!source_path || !trelmont::pathx::is_absolute(*source_path)) return std::nullopt;
  return root_before(*source_path, "/raw/");
}

std::optional<std::string> external_packet_workspace_root(const ExternalProposalPacket& packet,
                                                          std::string_view packet_path) {
  if (auto root = wardel_packet_workspace_root(packet_path)) return root;
  return source_path_workspace_root(packet.source_path);
}

std::string resolve_packet_path(const std::optional<std::string>& root, std::string_view path) {
  if (trelmont::pathx::is_absolute(path)) return trelmont::pathx::normalize(path);
  if (!root) return std::string(path);
  return trelmont::pathx::join(*root, path);
}

std::vector<std::string> resolve_packet_paths(const std::optional<std::string>& root,
                                              const std::vector<std::string>& paths) {
  std::vector<std::string> resolved;
  resolved.reserve(paths.size());
  for (const auto& path : paths) resolved.push_back(resolve_packet_path(root, path));
  return resolved;
}

std::optional<std::string> external_packet_skill_name(std::string_view skill_path) {
  auto trimmed = trim_job_text(skill_path);
  if (trimmed.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = trimmed.find('/', start);
    parts.push_back(
        trimmed.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view name = parts.back();
  if (name == "SKILL.md" && parts.size() >= 2) {
    name = parts[parts.size() - 2];
  } else if (name.size() >= 4 && name.ends_with(".md")) {
    name.remove_suffix(3);
  }
  auto result = trim_job_text(name);
  if (result.empty()) return std::nullopt;
  return std::string(result);
}

std::vector<std::string> external_packet_preferred_skills(const ExternalProposalPacket& packet,
                                                          const std::vector<std::string>& preferred) {
  std::vector<std::string> names;
  auto add = [&names](std::string_view name) {
    for (const auto& existing : names)
      if (existing == name) return;
    names.emplace_back(name);
  };
  for (const auto& name : preferred) {
    auto trimmed = trim_job_text(name);
    if (!trimmed.empty()) add(trimmed);
  }
  for (const auto& path : packet.skill_paths)
    if (auto name = external_packet_skill_name(path)) add(*name);
  return names;
}

bool external_packet_text_mentions_web_tools(const ExternalProposalPacket& packet) {
  std::string text = lower_ascii(packet.request_text);
  for (const auto& path : packet.skill_paths) text += "\n" + lower_ascii(path);
  for (const auto& note : packet.notes) text += "\n" + lower_ascii(note);
  text += "\n" + lower_ascii(platform::json::write(packet.output_contract));
  for (std::string_view needle : {"web_search", "web-fetch", "web_fetch", "web-first"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

json::object external_packet_runtime_profile_metadata(const ExternalProposalPacket& packet) {
  json::object result;
  const auto& metadata = packet.metadata;
  for (std::string_view key : {"disable_waiting_for_input", "best_effort_on_missing_input"})
    if (const auto* v = metadata.if_contains(key)) result[key] = *v;
  if (const auto* profile = metadata.if_contains("profile_metadata"); profile && profile->is_object())
    for (const auto& [key, value] : profile->get_object()) result[key] = value;
  return result;
}

json::object external_proposal_packet_metadata(const ExternalProposalPacket& packet,
                                               std::string_view packet_path) {
  auto root = external_packet_workspace_root(packet, packet_path);
  json::object block{
      {"schema", kExternalPacketSchema},
      {"source_path", packet_path},
      {"profile", packet.profile},
      {"context_pages", string_array(packet.context_pages)},
      {"skill_paths", string_array(packet.skill_paths)},
      {"resolved_context_pages", string_array(resolve_packet_paths(root, packet.context_pages))},
      {"resolved_skill_paths", string_array(resolve_packet_paths(root, packet.skill_paths))},
      {"related_pages", string_array(packet.related_pages)},
      {"notes", string_array(packet.notes)},
      {"tags", string_array(packet.tags)}};
  if (root) block["workspace_root"] = *root;
  if (packet.source_path) block["packet_source_path"] = *packet.source_path;
  if (packet.source_page) block["source_page"] = *packet.source_page;
  if (packet.packet_id) block["packet_id"] = *packet.packet_id;
  block["output_contract"] = packet.output_contract;
  block["metadata"] = packet.metadata;
  return json::object{{"external_packet", std::move(block)}};
}

namespace {

// The packet's own path and its page lists, resolved against the workspace root and as written: what a job
// intake and an imported step's metadata both begin with.
json::object packet_page_members(const ExternalProposalPacket& packet, std::string_view packet_path,
                                 const std::optional<std::string>& root) {
  return json::object{{"external_packet_source_path", packet_path},
                      {"context_pages", string_array(resolve_packet_paths(root, packet.context_pages))},
                      {"skill_paths", string_array(resolve_packet_paths(root, packet.skill_paths))},
                      {"raw_context_pages", string_array(packet.context_pages)},
                      {"raw_skill_paths", string_array(packet.skill_paths)},
                      {"related_pages", string_array(resolve_packet_paths(root, packet.related_pages))}};
}

// The workspace root and the packet's source path and page, resolved, where the packet has them.
void add_packet_source_members(json::object& o, const ExternalProposalPacket& packet,
                               const std::optional<std::string>& root) {
  if (root) o["external_workspace_root"] = *root;
  if (packet.source_path) o["source_path"] = resolve_packet_path(root, *packet.source_path);
  if (packet.source_page) o["source_page"] = resolve_packet_path(root, *packet.source_page);
}

}  // namespace

json::object external_packet_job_intake(const ExternalProposalPacket& packet, std::string_view packet_path) {
  auto root = external_packet_workspace_root(packet, packet_path);
  json::object intake = packet_page_members(packet, packet_path, root);
  add_packet_source_members(intake, packet, root);
  intake["notes"] = string_array(packet.notes);
  intake["output_contract"] = packet.output_contract;
  if (packet.output_contract.is_string()) intake["requested_output_format"] = packet.output_contract;
  if (packet.packet_id) intake["external_packet_id"] = *packet.packet_id;
  return intake;
}

json::object external_packet_runtime_step_metadata(const ExternalProposalPacket& packet) {
  json::object result;
  if (const auto* step = packet.metadata.if_contains("step_metadata"); step && step->is_object())
    for (const auto& [key, value] : step->get_object()) result[key] = value;
  return result;
}

json::object external_packet_step_metadata(const json::value& step_metadata,
                                           const ExternalProposalPacket& packet,
                                           std::string_view packet_path) {
  std::vector<std::string> named;
  const auto* step_object = step_metadata.if_object();
  if (step_object)
    if (const auto* preferred = step_object->if_contains("preferred_skills");
        preferred && preferred->is_array())
      for (const auto& entry : preferred->get_array())
        if (entry.is_string())
          if (auto trimmed = trim_job_text(entry.get_string()); !trimmed.empty()) named.emplace_back(trimmed);

  auto root = external_packet_workspace_root(packet, packet_path);
  json::object p = packet_page_members(packet, packet_path, root);
  p["external_packet_notes"] = string_array(packet.notes);
  add_packet_source_members(p, packet, root);
  p["preferred_skills"] = string_array(external_packet_preferred_skills(packet, named));
  p["external_output_contract"] = packet.output_contract;
  if (packet.output_contract.is_string()) p["output_contract"] = packet.output_contract;

  auto runtime = external_packet_runtime_step_metadata(packet);
  if (external_packet_text_mentions_web_tools(packet)) {
    auto unset = [&](std::string_view key) {
      return !(step_object && step_object->contains(key)) && !runtime.contains(key);
    };
    if (unset("enable_tools")) p["enable_tools"] = true;
    if (unset("web_search")) p["web_search"] = true;
    if (unset("tool_contract")) {
      AnalysisToolContract contract;
      contract.shell = contract.list_files = contract.glob_files = contract.list_resources = true;
      contract.read_resource = contract.read_files = contract.search_files = contract.todo = true;
      contract.file_write = contract.patch_edit = contract.unlimited_ocr = true;
      contract.web_fetch = contract.web_search = true;
      p["tool_contract"] = contract.to_json();
    }
  }
  return merge_json_metadata(merge_json_metadata(step_metadata, runtime), p);
}

}  // namespace job
