#pragma once
// The structured intake of an end-to-end job request (the "job_intake" document): the request without its
// output-format directive, the format it names, the chat thread's starter attachments and the chat target.
// Written as JSON only; readers take single keys out of the document and ignore the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/proposal/records.hpp"

namespace job {

struct E2EStarterAttachment {
  std::string id;
  std::string mime_type;
  std::string url;
  std::optional<std::string> filename;
  std::optional<std::int32_t> size;
  // The chat message that carried the file: the platform addresses a message resource by it, and a file
  // of an earlier message of the thread is not a resource of the message that asked for the plan.
  std::optional<std::string> message_id;

  boost::json::value to_json() const;
  // Missing-key order: url, mime_type, id; null refused for the optional keys.
  static E2EStarterAttachment from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const E2EStarterAttachment&, const E2EStarterAttachment&) = default;
};

struct E2EJobIntake {
  std::string request_text;
  std::optional<std::string> requested_output_format;
  std::vector<E2EStarterAttachment> starter_attachments;
  std::optional<std::string> channel_id;
  std::optional<std::string> account_id;
  std::optional<std::string> recipient;
  std::optional<std::string> message_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> content_type;

  boost::json::value to_json() const;
};

struct IntakeChatTarget {
  std::optional<std::string> channel_id;
  std::optional<std::string> account_id;
  std::optional<std::string> recipient;
  std::optional<std::string> message_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> content_type;
};

boost::json::value job_intake_json(std::string_view request_text,
                                   std::vector<E2EStarterAttachment> attachments, IntakeChatTarget target);
// A line "output format: X" or "format: X" (any letter case), else an inline " output format: X" or
// " format: X" up to the end of the text.
std::optional<std::string> extract_output_format_hint(std::string_view request_text);
std::optional<std::string> inline_output_format_suffix(std::string_view text);
// The request without its format directive lines and inline directives, blank lines dropped.
std::string normalized_request_text(std::string_view request_text);

std::optional<std::string> requested_output_format_from_intake(
    const std::optional<boost::json::value>& intake);
std::optional<std::string> requested_output_format_from_preprocess_intake(
    const std::optional<boost::json::value>& intake);
std::optional<std::string> proposal_requested_output_format(const JobProposal& proposal);
std::string requested_output_format_text(const JobProposal& proposal);
// The trimmed filename (else id) of each starter attachment of the proposal's intake.
std::vector<std::string> proposal_starter_file_labels(const JobProposal& proposal);

}  // namespace job
