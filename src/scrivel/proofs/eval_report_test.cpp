/*
 * Pins two layers of the native eval data: the payload that eval_report_payload builds from an
 * optional binding, record and harness report, and the eval_harness helpers that produce and read
 * such a report. The payload test runs one table of input combinations through the same
 * assertions, so a new source or status rule is covered by adding a row. Inputs are built in
 * memory, and no harness process or book is involved. The evidence sentences are compared word for
 * word, so rewording them in the payload breaks these tests.
 */
#include "scrivel/proofs/eval_report.hpp"

#include <gtest/gtest.h>

#include "scrivel/journal/records.hpp"
#include "scrivel/proofs/eval_harness.hpp"

namespace json = platform::json;
using namespace scrivel;

namespace {

// The entries say "passed" even when the report's own status is "failed". The failing rows then
// expect 0 passed and 2 failed, which pins that the payload's counts follow the overall status and
// not the entries.
json::object harness_report(const char* status, int harnesses) {
  json::array list;
  for (int i = 0; i < harnesses; ++i) list.emplace_back(json::object{{"status", "passed"}});
  return {{"status", status}, {"harnesses", list}};
}

TEST(EvalReportPayload, SourcesCountsAndReadiness) {
  // The binding has its own root, "/book", yet the rows that use it expect "" or "/stored": the
  // payload's book_root is taken from the record.
  ScrivelSessionBinding binding("s1", "/book");
  binding.command_count = 3;
  // The counts 5, 7 and 2 differ from one another and from the binding's 3, so an evidence
  // sentence shows which input its number came from.
  json::object stored{{"kind", "scrivel-session-record"},
                      {"book_root", "/stored"},
                      {"command_log_count", 5},
                      {"event_log_count", 7},
                      {"package_result_log_count", 2}};
  // The binding is a borrowed pointer to the local above, which outlives the table. The optionals
  // keep "no record" and "no report" distinct from empty objects.
  struct Row {
    const char* name;
    const ScrivelSessionBinding* binding;
    std::optional<json::object> record, report;
    const char* source;
    const char* status;
    bool ok;
    std::int64_t passed, failed;
    const char* book_root;
    const char* ingest;
    const char* replay;
    const char* loop;
  };
  // With both inputs present the binding supplies the source and the command count (3, not 5),
  // while the event and package counts and the root still come from the record. An ill-typed
  // report is expected to read like an absent one: pending, with zero counts.
  for (const auto& row : std::vector<Row>{
           {"bare passing", nullptr, std::nullopt, harness_report("passed", 2), "tarnwick-native-runtime",
            "accepted", true, 2, 0, "", "Tarnwick accepted 0 native Scrivel command(s) for this session.",
            "Tarnwick replayed 0 event(s) and 0 package result(s) from the selected book's native sidecar.",
            "Tarnwick ran 2 native Scrivel tool/file-edit harness(es); status=passed."},
           {"binding failing", &binding, std::nullopt, harness_report("failed", 2),
            "tarnwick-native-live-binding", "partial", false, 0, 2, "",
            "Tarnwick accepted 3 native Scrivel command(s) for this session.",
            "Tarnwick replayed 0 event(s) and 0 package result(s) from the selected book's native sidecar.",
            "Tarnwick ran 2 native Scrivel tool/file-edit harness(es); status=failed."},
           {"stored record", nullptr, stored, harness_report("failed", 2), "tarnwick-native-sidecar",
            "partial", false, 0, 2, "/stored",
            "Tarnwick accepted 5 native Scrivel command(s) for this session.",
            "Tarnwick replayed 7 event(s) and 2 package result(s) from the selected book's native sidecar.",
            "Tarnwick ran 2 native Scrivel tool/file-edit harness(es); status=failed."},
           {"binding wins", &binding, stored, harness_report("passed", 2), "tarnwick-native-live-binding",
            "accepted", true, 2, 0, "/stored",
            "Tarnwick accepted 3 native Scrivel command(s) for this session.",
            "Tarnwick replayed 7 event(s) and 2 package result(s) from the selected book's native sidecar.",
            "Tarnwick ran 2 native Scrivel tool/file-edit harness(es); status=passed."},
           {"no report", nullptr, std::nullopt, std::nullopt, "tarnwick-native-runtime", "pending", false, 0,
            0, "", "Tarnwick accepted 0 native Scrivel command(s) for this session.",
            "Tarnwick replayed 0 event(s) and 0 package result(s) from the selected book's native sidecar.",
            "Tarnwick has not published native Scrivel tool/file-edit harness evidence yet."},
           {"ill-typed report", nullptr, std::nullopt, json::object{{"status", 1}, {"harnesses", "x"}},
            "tarnwick-native-runtime", "pending", false, 0, 0, "",
            "Tarnwick accepted 0 native Scrivel command(s) for this session.",
            "Tarnwick replayed 0 event(s) and 0 package result(s) from the selected book's native sidecar.",
            "Tarnwick has not published native Scrivel tool/file-edit harness evidence yet."},
       }) {
    auto p = eval_report_payload("s1", row.binding, row.record, row.report, 99);
    EXPECT_EQ(p.at("source"), json::value(row.source)) << row.name;
    EXPECT_EQ(p.at("status"), json::value(row.status)) << row.name;
    EXPECT_EQ(p.at("ok"), json::value(row.ok)) << row.name;
    EXPECT_EQ(p.at("passed_count"), json::value(row.passed)) << row.name;
    EXPECT_EQ(p.at("failed_count"), json::value(row.failed)) << row.name;
    EXPECT_EQ(p.at("book_root"), json::value(row.book_root)) << row.name;
    // The order of the entries is part of the contract: 0 is command ingest, 1 is replay, 2 is the
    // harness loop.
    const auto& entries = p.at("harnesses").as_array();
    EXPECT_EQ(entries.at(0).at("evidence"), json::value(row.ingest)) << row.name;
    EXPECT_EQ(entries.at(1).at("evidence"), json::value(row.replay)) << row.name;
    // Replay is "passed" as soon as a record exists and "pending" without one, whatever the counts
    // in it.
    EXPECT_EQ(entries.at(1).at("status"), json::value(row.record ? "passed" : "pending")) << row.name;
    EXPECT_EQ(entries.at(2).at("evidence"), json::value(row.loop)) << row.name;
    // The loop entry repeats the payload's overall status, so a failed report shows "partial" here
    // while its evidence text says status=failed.
    EXPECT_EQ(entries.at(2).at("status"), json::value(row.status)) << row.name;
    // The binding member stays present as an empty object when there is no live binding, so
    // readers can index it without a presence check.
    EXPECT_EQ(p.at("binding").as_object().empty(), row.binding == nullptr) << row.name;
  }
  // Without a report the top-level evidence is still a one-element list with a fixed sentence, and
  // native_eval is an empty object, not null.
  auto none = eval_report_payload("s1", nullptr, std::nullopt, std::nullopt, 5);
  EXPECT_EQ(json::write(none.at("evidence")), R"(["Tarnwick native eval harness has not run."])");
  EXPECT_EQ(none.at("native_eval"), json::value(json::object{}));
  EXPECT_EQ(none.at("generated_at"), json::value(5));
}

TEST(EvalHarnessRecords, CountsAndReaders) {
  // Just the first case counts as passed. A status of true, a missing status and a case that isn't
  // an object count as not passed but stay in the total, giving 1/5 and so "failed".
  json::array cases{json::object{{"status", "passed"}}, json::object{{"status", "failed"}},
                    json::object{{"status", true}}, json::object{}, json::value(3)};
  auto harness = eval_harness("file_edit", "Native file-edit harness", cases);
  EXPECT_EQ(json::write(harness),
            R"({"id":"file_edit","title":"Native file-edit harness","status":"failed","passed_case_count":1,)"
            R"("case_count":5,"cases":)" +
                json::write(cases) + R"(,"evidence":"1/5 case(s) passed."})");
  // With no cases nothing has failed, so the harness reports "passed" with 0/0. A caller that
  // needs proof of work has to look at case_count as well.
  EXPECT_EQ(eval_harness("x", "X", {}).at("evidence"), json::value("0/0 case(s) passed."));
  EXPECT_EQ(eval_harness("x", "X", {}).at("status"), json::value("passed"));
  EXPECT_EQ(eval_harness_status(std::nullopt), "missing");
  // A status that isn't a string reads as "missing", the same as no report at all.
  EXPECT_EQ(eval_harness_status(json::object{{"status", 2}}), "missing");
  EXPECT_EQ(eval_harness_status(json::object{{"status", "failed"}}), "failed");
  EXPECT_TRUE(eval_harnesses_or_empty(std::nullopt).empty());
  // A harnesses member of the wrong type yields an empty list instead of an error.
  EXPECT_TRUE(eval_harnesses_or_empty(json::object{{"harnesses", "x"}}).empty());
}

}  // namespace
