#pragma once
// External proposal packets: JSON files written by other tools of the suite that describe one job to plan
// (the request, a configured job profile, the output contract, context pages and skill files). This header
// decodes a packet with its fixed error texts and holds the pure helpers over one: its workspace root, the
// resolution of its relative paths, skill names, the web-tool test, and the metadata an import writes into
// the proposal, the job intake and every step. Nothing here reads or writes files.
//
//   auto packet = job::parse_external_proposal_packet_text(text);   // OrText: the packet or the error text
//   auto root = job::external_packet_workspace_root(packet.value(), packet_path);
//
// Trimming removes space, tab, LF and CR only. A text field is a key's JSON string that is not blank,
// trimmed; anything else makes it absent without an error. Decoding errors carry a JSON pointer into the
// packet and are shown as "Invalid external proposal packet: JsonDecodeError((<pointer>, <message>))".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/or_text.hpp"
#include "platform/json/value.hpp"

namespace job {

struct ExternalProposalPacket {
  std::optional<std::string> packet_id;  // packet_id, else source_id, else id
  std::optional<std::string> title;
  std::optional<std::string> summary;  // summary, else overview
  std::string request_text;            // never blank
  std::string profile;                 // never blank
  boost::json::value output_contract;  // a string, a non-empty array of strings, or a non-empty object
  std::optional<std::string> source_path;
  std::optional<std::string> source_page;
  std::vector<std::string> context_pages;  // at least one
  std::vector<std::string> related_pages;
  std::vector<std::string> skill_paths;  // at least one
  std::vector<std::string> notes;
  std::vector<std::string> tags;
  boost::json::object metadata;  // empty when the packet has none

  // Raises platform::json::DecodeError at the offending pointer (the empty path for the packet itself).
  // The metadata may not set the key the system alone writes ("provider_command"), neither at its top nor
  // in its profile_metadata or step_metadata object.
  static ExternalProposalPacket from_json(const boost::json::value& v);
};

inline constexpr std::string_view kExternalPacketSchema = "tarnwick.external_proposal_packet.v1";

// "Failed to parse external proposal packet JSON: <reader's text>" for text that is not JSON (nesting
// limit 1024), else the decoding of parse_external_proposal_packet_json.
OrText<ExternalProposalPacket> parse_external_proposal_packet_text(std::string_view text);
OrText<ExternalProposalPacket> parse_external_proposal_packet_json(const boost::json::value& v);

std::optional<std::string> external_packet_string_field(const boost::json::object& object,
                                                        std::string_view key);
// Missing, null, boolean, number or object: empty; an array: its non-blank strings trimmed; a string: itself
// trimmed (none when blank).
std::vector<std::string> external_packet_string_list(const boost::json::value* v);
// The summary, else "Imported external proposal packet. This proposal uses the existing confirm and
// execution lifecycle."
std::string external_proposal_packet_summary(const ExternalProposalPacket& packet);

// The normalised packet path before its first "/wardel/jobs/" (when that is not at position 0).
std::optional<std::string> wardel_packet_workspace_root(std::string_view packet_path);
// An absolute source path's normalised form before its first "/raw/" (when that is not at position 0).
std::optional<std::string> source_path_workspace_root(const std::optional<std::string>& source_path);
// The root from the packet file's location, else from its source_path.
std::optional<std::string> external_packet_workspace_root(const ExternalProposalPacket& packet,
                                                          std::string_view packet_path);
// An absolute path normalised; a relative one joined to the root (unchanged without one).
std::string resolve_packet_path(const std::optional<std::string>& root, std::string_view path);
std::vector<std::string> resolve_packet_paths(const std::optional<std::string>& root,
                                              const std::vector<std::string>& paths);
// The directory of a ".../<name>/SKILL.md", else the last path part without ".md"; none when blank.
std::optional<std::string> external_packet_skill_name(std::string_view skill_path);
// The given names (trimmed, non-blank), then the packet's skill names; each once, first place kept.
std::vector<std::string> external_packet_preferred_skills(const ExternalProposalPacket& packet,
                                                          const std::vector<std::string>& preferred);
// The request text, skill paths, notes and compact output contract, lower-cased, mention "web_search",
// "web-fetch", "web_fetch" or "web-first".
bool external_packet_text_mentions_web_tools(const ExternalProposalPacket& packet);

// ---- metadata written by an import (layered with merge_json_metadata, job/proposal_identity.hpp) ----
// disable_waiting_for_input and best_effort_on_missing_input of the packet's metadata, then its
// profile_metadata object's members.
boost::json::object external_packet_runtime_profile_metadata(const ExternalProposalPacket& packet);
// {"external_packet": {schema, source_path (the packet file), profile, pages and skills as written and
// resolved, ...}}
boost::json::object external_proposal_packet_metadata(const ExternalProposalPacket& packet,
                                                      std::string_view packet_path);
// The proposal's job intake: resolved pages and skills, the output contract, the packet id.
boost::json::object external_packet_job_intake(const ExternalProposalPacket& packet,
                                               std::string_view packet_path);
// The members of the packet metadata's step_metadata object.
boost::json::object external_packet_runtime_step_metadata(const ExternalProposalPacket& packet);
// A step's metadata with the packet's step metadata over it and the packet's pages, skills, output contract
// (and, for a packet that asks for web tools, the tool defaults the step does not set) over both.
boost::json::object external_packet_step_metadata(const boost::json::value& step_metadata,
                                                  const ExternalProposalPacket& packet,
                                                  std::string_view packet_path);

}  // namespace job
