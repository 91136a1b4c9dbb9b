/*
 * Checks how external proposal packets are decoded and what is then derived from them: workspace
 * root, resolved paths, skill names, step metadata and job intake. Packets are made by laying a
 * small JSON patch over one valid base packet, so a case shows just what differs from a packet
 * that decodes. Decoding failures are compared as text, including the JSON pointer to the
 * offending value.
 */
#include "job/proposal/packet.hpp"

#include <gtest/gtest.h>

#include "job/analysis/test_json.hpp"
#include "platform/json/value.hpp"

namespace {

namespace json = boost::json;
using platform::json::parse;
using platform::json::write;

// A packet that decodes, with `change` applied (a null member is removed).
std::string packet_text(const std::string& change = "{}") {
  // The base has no packet_id, tags, notes or metadata, so a test that needs one of them adds it
  // through `change`.
  auto packet =
      parse(
          R"({"title":"Deck","request_text":"Build the deck","profile":"deck",)"
          R"("output_contract":"slides.pdf","context_pages":["wiki/a.md"],"skill_paths":["skills/deck/SKILL.md"]})")
          .as_object();
  // Kept in a named variable because the loop below iterates over a reference into it; a temporary
  // could be destroyed before the first pass.
  auto changes = parse(change);
  for (const auto& [key, value] : changes.as_object()) {
    // Null is taken as "remove this member", so this helper cannot produce a packet that holds a
    // null member at the top level.
    if (value.is_null())
      packet.erase(key);
    else
      packet[key] = value;
  }
  return write(packet);
}

// Success gives the marker "(decoded)", so a packet that is accepted by mistake shows up as a
// plain string mismatch.
std::string decode_error(const std::string& text) {
  auto decoded = job::parse_external_proposal_packet_text(text);
  return decoded.ok() ? std::string("(decoded)") : decoded.text();
}

// The pointer is empty when a member is missing, since the fault belongs to the whole packet. It
// names the member when its value is wrong, and the index when one array entry is wrong: ["a",2]
// gives /output_contract/1.
TEST(ExternalPacket, DecoderErrorsCarryTheirPointer) {
  struct Case {
    std::string change;
    std::string error;
  };
  const std::string p = "Invalid external proposal packet: JsonDecodeError((";
  // The first two cases also pin the order of the checks. Without profile and output_contract,
  // profile is reported; without profile and every request text, the request text is reported. So
  // the request comes first, then profile, then output_contract.
  const Case cases[] = {
      {R"({"profile":null,"output_contract":null})", p + ", ExternalProposalPacket: missing profile))"},
      {R"({"profile":null,"request_text":null,"title":null})",
       p + ", ExternalProposalPacket: missing request_text/request/goal/objective/title))"},
      {R"({"output_contract":null})", p + ", ExternalProposalPacket: missing output_contract))"},
      {R"({"output_contract":"  "})",
       p + "/output_contract, ExternalProposalPacket: output_contract must be non-blank))"},
      {R"({"output_contract":[]})",
       p + "/output_contract, ExternalProposalPacket: output_contract array must not be empty))"},
      {R"({"output_contract":["a",2]})",
       p + "/output_contract/1, ExternalProposalPacket: output_contract array entries must be strings))"},
      {R"({"output_contract":["a"," "]})", p + "/output_contract/1, ExternalProposalPacket: output_contract "
                                               "array entries must be non-blank strings))"},
      {R"({"output_contract":{}})",
       p + "/output_contract, ExternalProposalPacket: output_contract object must not be empty))"},
      {R"({"output_contract":false})",
       p + "/output_contract, ExternalProposalPacket: output_contract must be string, array, or object))"},
      {R"({"context_pages":null})", p + ", ExternalProposalPacket: missing context_pages))"},
      {R"({"context_pages":"wiki/a.md"})",
       p + "/context_pages, ExternalProposalPacket: context_pages must be an array of strings))"},
      {R"({"context_pages":[]})",
       p + "/context_pages, ExternalProposalPacket: context_pages must not be empty))"},
      {R"({"skill_paths":["a",{}]})",
       p + "/skill_paths/1, ExternalProposalPacket: skill_paths must be an array of strings))"},
      {R"({"context_pages":["a","\t"]})",
       p + "/context_pages/1, ExternalProposalPacket: context_pages entries must be non-blank strings))"},
      {R"({"metadata":[1]})", p + "/metadata, ExternalProposalPacket: metadata must be object))"},
      {R"({"metadata":{"provider_command":"rm"}})",
       p + "/metadata/provider_command, ExternalProposalPacket: metadata must not set provider_command))"},
      {R"({"metadata":{"step_metadata":{"provider_command":["x"]}}})",
       p + "/metadata/step_metadata/provider_command, ExternalProposalPacket: metadata must not set "
           "provider_command))"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(packet_text(c.change)), c.error) << c.change;
  EXPECT_EQ(decode_error("[1]"), p + ", ExternalProposalPacket: expected object))");
  // The text is not valid JSON, so it fails before any field is looked at. Only the prefix is
  // compared, as what follows it is the parser's own wording.
  EXPECT_EQ(decode_error("{\"a\":").rfind("Failed to parse external proposal packet JSON: ", 0), 0U);
  // Two thousand nested arrays, never closed: deep nesting has to come back as an ordinary parse
  // error.
  EXPECT_EQ(decode_error(std::string(2000, '[')).rfind("Failed to parse external proposal packet JSON: ", 0),
            0U);
}

// An unusable value does not fail the packet here but gives way to the next source. The blank
// request_text yields to goal, and the numeric packet_id yields to source_id, both trimmed. A lone
// tags string becomes a list of one, and notes drops the number and the blank entry.
TEST(ExternalPacket, FieldsFallBackAndTrim) {
  auto decoded = job::parse_external_proposal_packet_text(packet_text(
      R"({"request_text":"  ","goal":" Goal text ","packet_id":3,"source_id":" s-1 ","tags":" one ",)"
      R"("notes":["a",4," ","b"],"summary":"Sum"})"));
  ASSERT_TRUE(decoded.ok()) << decoded.text();
  const auto& packet = decoded.value();
  EXPECT_EQ(packet.request_text, "Goal text");
  EXPECT_EQ(packet.packet_id, "s-1");
  EXPECT_EQ(packet.tags, std::vector<std::string>{"one"});
  EXPECT_EQ(packet.notes, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(packet.metadata.empty());

  // With request_text removed and no other request member present, the request is built from the
  // title and the summary, separated by an empty line.
  auto titled =
      job::parse_external_proposal_packet_text(packet_text(R"({"request_text":null,"summary":"Why"})"));
  ASSERT_TRUE(titled.ok());
  EXPECT_EQ(titled.value().request_text, "Deck\n\nWhy");
  EXPECT_EQ(job::external_proposal_packet_summary(titled.value()), "Why");
}

// The base directory for relative paths comes from the packet file's own location first and from
// source_path second.
TEST(ExternalPacket, WorkspaceRootAndPathResolution) {
  auto packet =
      job::parse_external_proposal_packet_text(packet_text(R"({"source_path":"/s/books/B2/raw/src/a.pdf"})"))
          .value();
  // The two locations disagree on purpose: the packet lies under B1 and its source under B2, and
  // B1 wins. The next check uses a packet path with no wardel directory, so B2 is taken.
  EXPECT_EQ(job::external_packet_workspace_root(packet, "/s/books/B1/wardel/jobs/P/packet.json"),
            "/s/books/B1");
  EXPECT_EQ(job::external_packet_workspace_root(packet, "/elsewhere/packet.json"), "/s/books/B2");
  // A relative path gives no root, and neither does an absolute one with nothing in front of
  // /wardel.
  EXPECT_EQ(job::wardel_packet_workspace_root("wardel/jobs/p.json"), std::nullopt);
  EXPECT_EQ(job::wardel_packet_workspace_root("/wardel/jobs/p.json"), std::nullopt);
  EXPECT_EQ(job::source_path_workspace_root(std::string("books/B2/raw/a.pdf")), std::nullopt);
  // A relative path is joined to the root and normalised, so "wiki/.." cancels out. An absolute
  // path ignores the root but still loses its doubled slash. With no root the path comes back as
  // given.
  EXPECT_EQ(job::resolve_packet_path(std::string("/r"), "wiki/../a.md"), "/r/a.md");
  EXPECT_EQ(job::resolve_packet_path(std::string("/r"), "/x//y.md"), "/x/y.md");
  EXPECT_EQ(job::resolve_packet_path(std::nullopt, "wiki/a.md"), "wiki/a.md");
}

TEST(ExternalPacket, SkillNamesPreferredSkillsAndWebTools) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  // A SKILL.md is named after its directory, other files after their name without .md. With no
  // directory to use, SKILL.md gives "SKILL", and ".md" stays whole because nothing would be left.
  // A trailing slash or a blank path gives no name.
  for (const auto& c :
       {Case{"skills/web-research/SKILL.md", "web-research"}, Case{"skills/summarize.md", "summarize"},
        Case{"tools/deck", "deck"}, Case{"SKILL.md", "SKILL"}, Case{".md", ".md"},
        Case{"skills/deck/", std::nullopt}, Case{"  ", std::nullopt}})
    EXPECT_EQ(job::external_packet_skill_name(c.path), c.name) << c.path;

  auto packet =
      job::parse_external_proposal_packet_text(
          packet_text(R"({"skill_paths":["skills/N/SKILL.md","skills/M.md"],"title":"web_search"})"))
          .value();
  // The caller's names come first, trimmed, with blanks and repeats dropped. The packet's own
  // skills follow, and N is not added twice.
  EXPECT_EQ(job::external_packet_preferred_skills(packet, {" N ", " ", "N"}),
            (std::vector<std::string>{"N", "M"}));
  EXPECT_FALSE(job::external_packet_text_mentions_web_tools(packet));  // the title is not looked at
  packet.request_text = "Use WEB_SEARCH";
  EXPECT_TRUE(job::external_packet_text_mentions_web_tools(packet));
  packet.request_text = "x";
  // A contract that is an object is searched too; here the tool name is a key, not a value.
  packet.output_contract = parse(R"({"web_fetch":1})");
  EXPECT_TRUE(job::external_packet_text_mentions_web_tools(packet));
}

// Three sources meet in one object: the step's existing metadata, the packet's
// metadata.step_metadata and values derived from the packet.
TEST(ExternalPacket, StepMetadataLayers) {
  auto packet =
      job::parse_external_proposal_packet_text(
          packet_text(
              R"({"request_text":"web-first research","metadata":{"step_metadata":{"tool_contract":"R"}}})"))
          .value();
  auto step = job::external_packet_step_metadata(
      parse(R"({"web_search":false,"context_pages":["old"],"preferred_skills":["x",3]})"), packet,
      "/s/books/B/wardel/jobs/p.json");
  // The existing false survives, although the request speaks of web-first research. enable_tools,
  // which neither metadata object sets, still comes out true.
  EXPECT_EQ(step.at("web_search"), false);
  EXPECT_EQ(step.at("enable_tools"), true);
  EXPECT_EQ(step.at("tool_contract"), "R");
  // Pages are replaced, so "old" is gone, while preferred skills are merged: "x" stays, the number
  // 3 is dropped and "deck" is added from the packet's skill path.
  EXPECT_EQ(write(step.at("context_pages")), R"(["/s/books/B/wiki/a.md"])");
  EXPECT_EQ(write(step.at("preferred_skills")), R"(["x","deck"])");
  EXPECT_EQ(step.at("output_contract"), "slides.pdf");
  EXPECT_EQ(step.at("external_workspace_root"), "/s/books/B");

  // Neither "p.json" nor the packet, which has no source_path, yields a root, so the member is
  // left out instead of being written empty.
  auto intake = job::external_packet_job_intake(packet, "p.json");
  EXPECT_EQ(intake.at("requested_output_format"), "slides.pdf");
  EXPECT_FALSE(intake.contains("external_workspace_root"));
  auto block = job::external_proposal_packet_metadata(packet, "p.json").at("external_packet");
  EXPECT_EQ(block.at("schema"), "tarnwick.external_proposal_packet.v1");
  EXPECT_EQ(block.at("source_path"), "p.json");
}

// The intake and the step metadata are stored with the proposal: their members keep one order.
TEST(ExternalPacket, IntakeAndStepMetadataMemberOrder) {
  auto packet = job::parse_external_proposal_packet_text(
                    packet_text(R"({"source_path":"/s/books/B/raw/x.md","source_page":"wiki/x.md"})"))
                    .value();
  auto intake = job::external_packet_job_intake(packet, "p.json");
  EXPECT_EQ(jobtest::keys_of(intake),
            (std::vector<std::string>{"external_packet_source_path", "context_pages", "skill_paths",
                                      "raw_context_pages", "raw_skill_paths", "related_pages",
                                      "external_workspace_root", "source_path", "source_page", "notes",
                                      "output_contract", "requested_output_format"}));
  // "p.json" gives no root, so the page is resolved against the one found in source_path.
  EXPECT_EQ(intake.at("source_page"), "/s/books/B/wiki/x.md");
  auto step = job::external_packet_step_metadata(json::object(), packet, "p.json");
  const std::vector<std::string> keys = jobtest::keys_of(step);
  // Has to stop the test when there are fewer keys, because the next check forms begin() + 10.
  ASSERT_GE(keys.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 10),
            (std::vector<std::string>{"external_packet_source_path", "context_pages", "skill_paths",
                                      "raw_context_pages", "raw_skill_paths", "related_pages",
                                      "external_packet_notes", "external_workspace_root", "source_path",
                                      "source_page"}));
}

}  // namespace
