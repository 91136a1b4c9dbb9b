/*
 * Compares the published contract documents with values written out by hand, so a changed table
 * shows up as a failing test. The first case sends action texts through the three policy lookups,
 * the next two build whole documents and check their sizes, order and chosen rows, and the last
 * two take the fingerprint text and its digest. Each case calls the builders for itself, so the
 * cases can run in any order.
 */
#include "scrivel/core/contracts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace json = platform::json;
using namespace scrivel::core;

namespace {

using Strings = std::vector<std::string>;

// The empty text and "Prompt" name no action, the latter because matching is case-sensitive, so
// both get the fallback row of each table: finish, runtime update, and the two runtime events.
TEST(ScrivelNativeCommandPolicy, PoliciesPerAction) {
  // Rows are filled by position, and the last three fields share one type, so swapped lists would
  // still compile. Keep the order tools, outputs, events.
  struct Case {
    std::string action;
    Strings tools;
    Strings outputs;
    Strings events;
  };
  const Case cases[] = {
      {"", {"finish"}, {"runtime update"}, {"runtime_update", "runtime_finished"}},
      {"Prompt", {"finish"}, {"runtime update"}, {"runtime_update", "runtime_finished"}},
      {"steer",
       {"roza_ide", "read", "edit", "write", "roza_cmd", "roza_check", "finish"},
       {"transcript progress", "tool/diff/test/artifact events as applicable"},
       {"assistant_delta", "reasoning_delta", "tool_call", "tool_result", "diff", "test_result", "artifact",
        "runtime_finished"}},
      {"cancel", {"finish"}, {"terminal runtime event"}, {"runtime_aborted", "runtime_finished"}},
      {"commit",
       {"read", "roza_ide", "roza_cmd", "roza_check", "shell", "finish"},
       {"git status before commit", "commit SHA", "commit_created proof event"},
       {"tool_call", "tool_result", "commit_created", "runtime_finished"}},
      {"revert_patch",
       {"read", "roza_ide", "revert_patch", "roza_cmd", "roza_check", "finish"},
       {"diff event", "changed paths", "patch_reverted proof event", "selected-hunk proof metadata",
        "post-change verification metadata"},
       {"tool_call", "diff", "patch_reverted", "test_result", "runtime_finished"}},
      {"approve_tool",
       {"finish"},
       {"tool authorization decision"},
       {"tool_authorization", "review.receipt", "runtime_finished"}},
      {"accept",
       {"read", "package_app_tool", "finish"},
       {"review receipt", "accepted Pagrel output note"},
       {"review.receipt", "artifact", "runtime_finished"}},
  };
  for (const auto& c : cases) {
    // The expectations below do not name the action, so the trace adds it to any failure. EXPECT
    // lets the remaining lookups and rows run after a mismatch.
    SCOPED_TRACE(c.action);
    EXPECT_EQ(native_command_tool_sequence(c.action), c.tools);
    EXPECT_EQ(native_command_required_outputs(c.action), c.outputs);
    EXPECT_EQ(native_command_expected_events(c.action), c.events);
  }
}

TEST(ScrivelNativeCommandPolicy, ContractDocument) {
  auto contract = native_command_execution_contract_json();
  ASSERT_EQ(contract.size(), 18u);
  // The first and last members are checked by position, because member order belongs to the
  // contract. A member appended after "rules" fails here as well as in the size check.
  EXPECT_EQ(contract.begin()->key(), "kind");
  EXPECT_EQ((contract.end() - 1)->key(), "rules");
  auto sequences = contract.at("tool_sequences").as_array();
  // Stops the case on a wrong count before back() is used. The supported list has 15 actions;
  // these rows number 14, with "note" last and "steer" absent, although
  // native_command_tool_sequence still answers for "steer".
  ASSERT_EQ(sequences.size(), 14u);
  EXPECT_EQ(sequences.back(), json::parse(R"({"action":"note","tools":["finish"]})"));
  EXPECT_TRUE(std::none_of(sequences.begin(), sequences.end(),
                           [](const json::value& row) { return row.at("action") == "steer"; }));
  EXPECT_EQ(contract.at("expected_event_policy").as_array().size(), 5u);
  EXPECT_EQ(contract.at("required_output_policy").as_array().at(4).at("action"), json::value("accept"));
  EXPECT_EQ(contract.at("supported_actions").as_array().back(), json::value("note"));
}

TEST(ScrivelContracts, OwnershipEvidenceAndLifecycle) {
  auto ownership = conversation_ownership_contract_json();
  // Comparing the written text fixes the order projection, ui, runtime as well as the three
  // values.
  EXPECT_EQ(json::write(ownership.at("owner")),
            R"({"projection":"scrivel","ui":"lectrin","runtime":"tarnwick"})");
  EXPECT_EQ(ownership.size(), 10u);
  auto evidence = runtime_evidence_contract_json();
  EXPECT_EQ(evidence.size(), 14u);
  // The approve_tool and accept policies expect "review.receipt", a name missing from
  // runtime_event_names(), which lists receipt.accept and receipt.reject. This row ties the two
  // spellings together.
  EXPECT_EQ(evidence.at("required_event_mappings").as_array().at(3),
            json::parse(R"({"required_event":"review.receipt","satisfies":"receipt.*"})"));
  auto rules = evidence.at("rules").as_array();
  ASSERT_EQ(rules.size(), 5u);
  // The missing full stop is part of the published text, so adding one would be a contract change.
  EXPECT_FALSE(std::string(rules.back().as_string()).ends_with('.'));
  auto lifecycle = executable_book_lifecycle_contract_json();
  EXPECT_EQ(lifecycle.size(), 12u);
  EXPECT_EQ(
      lifecycle.at("steps").as_array().at(1).at("required_evidence"),
      json::parse(R"([".ostrane/products/tarnwick/scrivel/sessions/<id>/session.json","journal.jsonl"])"));
  EXPECT_EQ(lifecycle.at("steps").as_array().at(0).at("owner"), json::value("host-or-cli"));
}

TEST(ScrivelCapabilitySurface, FingerprintSourceAndDigest) {
  auto source = native_capability_surface_fingerprint_source();
  EXPECT_EQ(source, native_capability_surface_fingerprint_source());
  // Line feeds only separate lines, so the count is one less than the number of lines: 143 feeds
  // make 144 lines. One more item in a list would make 145.
  EXPECT_EQ(std::count(source.begin(), source.end(), '\n') + 1, 144);
  // Five single-line entries come first, then a list whose first item, shell, shares the line with
  // its key while read and edit stand on lines of their own.
  EXPECT_TRUE(
      source.starts_with("kind=scrivel-native-capability-surface\ncomponent=scrivel\n"
                         "protocol=scrivel.v1\ncapability_contract_id=scrivel-native-capability-"
                         "surface.v1\nruntime_tool_contract_id=scrivel-runtime-tools.v1\n"
                         "runtime_tool_names=shell\nread\nedit\n"));
  // Where char is signed, bytes from 0x80 up are negative, so this rejects them along with NUL and
  // carriage returns.
  EXPECT_TRUE(std::all_of(source.begin(), source.end(), [](char c) { return c > 0 && c != '\r'; }));
  // The 15 characters after the last line feed are exactly the key and its equals sign, so the
  // final entry fills one line and no line feed follows it.
  EXPECT_EQ(source.substr(source.rfind('\n') + 1, 15), "stream_options=");
  EXPECT_NE(source.find("\ncommand_actions=prompt\n"), std::string::npos);
  // "note" directly before the next key shows that the supported list is written here, not the
  // advertised one, which ends at "cancel".
  EXPECT_NE(source.find("\ncancel\nnote\nrequired_endpoints=/v1/code/capabilities\n"), std::string::npos);
  // A change to any published table changes this value; update it only together with the table.
  EXPECT_EQ(native_capability_surface_fingerprint(),
            "c159bc93d5a8dc0e6606b6d00189f8a5238db8aede1ae111a0aacd1616167626");
}

// The digest is SHA-256 over exactly the source text: sha256sum of the text written to a file agrees.
TEST(ScrivelCapabilitySurface, FingerprintIsTheDigestOfTheWrittenText) {
  testsupport::TempDir dir;
  auto path = dir.path() + "/surface.txt";
  testsupport::write_file(path, native_capability_surface_fingerprint_source());
  auto summed = testsupport::run({"sha256sum", path});
  ASSERT_EQ(summed.status, 0) << summed.err;
  // sha256sum prints 64 hex digits followed by the file name, so only the digits are compared.
  EXPECT_EQ(summed.out.substr(0, 64), native_capability_surface_fingerprint());
}

}  // namespace
