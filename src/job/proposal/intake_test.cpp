/*
 * Checks the intake in both directions: requests are split into a format and the remaining text,
 * the document is written with its members in order, and values are read back from a proposal with
 * untidy metadata. It also pins the error texts for attachments that cannot be decoded, including
 * the path of the bad member.
 */
#include "job/proposal/intake.hpp"

#include <gtest/gtest.h>

#include "job/analysis/test_json.hpp"
#include "job/test_errors.hpp"
#include "platform/json/value.hpp"

namespace {

using platform::json::parse;
using platform::json::write;

// Decodes the JSON text as an attachment and returns the resulting error as text, so the cases
// below can compare it whole.
std::string attachment_error(std::string_view json) {
  return jobtest::decode_error_text<job::E2EStarterAttachment>(parse(json));
}

TEST(JobIntake, FormatHintsAndNormalisedRequest) {
  struct Case {
    std::string request;
    std::optional<std::string> format;
    std::string normalized;
  };
  // Each row holds a request, the format found and the text that remains. In the last row the
  // inline format runs on to the end of the request, while normalising cuts only its own line, so
  // `b` turns up in both results.
  const std::vector<Case> cases = {
      {"make a deck output format: slide deck", "slide deck", "make a deck"},
      {"Summarise sales\nFormat: PDF\n", "PDF", "Summarise sales"},
      // An empty directive line is passed over; the inline search then finds " format:" inside it.
      {"  output format:  \nwrite it\n\n  more  ", "write it\n\n  more", "write it\nmore"},
      {"output format:\nplan format: docx", "plan format: docx", "plan"},
      {"plan\nformat: docx", "docx", "plan"},
      {"plain request", std::nullopt, "plain request"},
      {"a OUTPUT FORMAT: md\nb", "md\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job::extract_output_format_hint(c.request), c.format) << c.request;
    EXPECT_EQ(job::normalized_request_text(c.request), c.normalized) << c.request;
  }
}

TEST(JobIntake, DocumentAndAttachments) {
  job::E2EStarterAttachment a{"f1", "text/csv", "https://files.example/f1", "sales.csv", 12, std::nullopt};
  EXPECT_EQ(job::E2EStarterAttachment::from_json(a.to_json()), a);
  // The message that carried the file, when known, goes last.
  job::E2EStarterAttachment carried = a;
  carried.message_id = "om_1";
  EXPECT_EQ(job::E2EStarterAttachment::from_json(carried.to_json()), carried);
  EXPECT_TRUE(write(carried.to_json()).ends_with(R"("size":12,"message_id":"om_1"})"))
      << write(carried.to_json());
  job::IntakeChatTarget target;
  target.channel_id = "c";
  target.message_id = "m";
  auto doc = job::job_intake_json("report\nformat: pdf", {a}, target);
  // Optional values that are not set, such as the attachment's message id or the account, are left
  // out rather than written as null.
  EXPECT_EQ(write(doc),
            R"({"request_text":"report","requested_output_format":"pdf","starter_attachments":[{"id":"f1",)"
            R"("mime_type":"text/csv","url":"https://files.example/f1","filename":"sales.csv","size":12}],)"
            R"("channel_id":"c","message_id":"m"})");
  // The attachment list is written even when empty.
  EXPECT_EQ(write(job::job_intake_json("x", {}, {})), R"({"request_text":"x","starter_attachments":[]})");

  EXPECT_EQ(attachment_error("1"),
            "JsonDecodeError((, Expected object to deserialize E2EStarterAttachment))");
  // Both `url` and `mime_type` are missing here, and `url` is reported first although it is
  // written after `mime_type`.
  EXPECT_EQ(attachment_error(R"({"id":"i"})"), "JsonDecodeError((, Missing field url))");
  EXPECT_EQ(attachment_error(R"({"id":"i","url":"u"})"), "JsonDecodeError((, Missing field mime_type))");
  // Optional members may be absent but not null, and the error path names the one at fault.
  EXPECT_EQ(attachment_error(R"({"id":"i","url":"u","mime_type":"m","size":null})"),
            "JsonDecodeError((/size, Int::from_json: expected number))");
  EXPECT_EQ(attachment_error(R"({"id":"i","url":"u","mime_type":"m","filename":null})"),
            "JsonDecodeError((/filename, String::from_json: expected string))");
}

TEST(JobIntake, ReadersOfAProposal) {
  // A proposal without an intake gives empty results, not an error.
  job::JobProposal p;
  EXPECT_EQ(job::requested_output_format_text(p), "");
  EXPECT_TRUE(job::proposal_starter_file_labels(p).empty());
  p.profile_metadata =
      parse(R"({"job_intake":{"requested_output_format":"  pdf ","starter_attachments":[)"
            R"({"id":"a","filename":"  "},7,{"id":" b ","filename":" c.csv "},{"id":""},{"id":"a"}]}})");
  EXPECT_EQ(job::proposal_requested_output_format(p), "pdf");
  // The blank filename falls back to the id "a", the number 7 is passed over, "c.csv" wins over
  // its id, the empty id gives no label, and the second "a" is kept.
  EXPECT_EQ(job::proposal_starter_file_labels(p), (std::vector<std::string>{"a", "c.csv", "a"}));
  // A format made of blanks reads as no format at all.
  EXPECT_EQ(job::requested_output_format_from_intake(parse(R"({"requested_output_format":"  "})")),
            std::nullopt);
  EXPECT_EQ(job::requested_output_format_from_preprocess_intake(parse(R"({"requested_output_format":"md"})")),
            "md");
}

}  // namespace
