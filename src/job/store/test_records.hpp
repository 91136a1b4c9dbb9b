#pragma once
// Small records for the job store's tests: a run of job "job", a step run, a draft proposal and a note
// memory, with the fields the store's files and index depend on; and a fixture of a store root in a
// temporary directory with its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "job/memory/records.hpp"
#include "job/proposal/records.hpp"
#include "job/store/records.hpp"
#include "support/run.hpp"

namespace storetest {

inline job::JobRun run(const std::string& id, std::optional<job::JobTime> started_at = std::nullopt) {
  job::JobRun r;
  r.id = id;
  r.job_id = "job";
  r.started_at = started_at;
  return r;
}

inline job::JobStepRun step(const std::string& run_id, const std::string& step_id,
                            job::RunStatus status = job::RunStatus::Running) {
  job::JobStepRun s;
  s.id = run_id + "/" + step_id;
  s.run_id = run_id;
  s.step_id = step_id;
  s.status = status;
  s.metrics = boost::json::object();
  return s;
}

inline job::JobProposal proposal(const std::string& id,
                                 std::optional<std::string> presented_message_id = std::nullopt) {
  job::JobProposal p;
  p.id = id;
  p.title = "Plan " + id;
  p.request_text = "plan " + id;
  p.presented_message_id = std::move(presented_message_id);
  return p;
}

// A memory of kind "note" with only its required fields.
inline job::MemoryRecord note(const std::string& id, const std::string& content = "") {
  job::MemoryRecord m;
  m.id = id;
  m.kind = "note";
  m.content = content;
  m.metadata = boost::json::object();
  return m;
}

// A store root `relative_root` below a temporary directory, and its files by their path below the root.
class StoreFilesTest : public ::testing::Test {
 protected:
  explicit StoreFilesTest(const std::string& relative_root) : root_(dir_.file(relative_root)) {}

  std::string root() const { return root_; }
  std::string file(const std::string& relative) const { return root_ + "/" + relative; }
  std::string read(const std::string& relative) const { return testsupport::read_file(file(relative)); }
  // Writes the file, making its directories first.
  void write_file(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(file(relative)).parent_path());
    testsupport::write_file(file(relative), content);
  }

  testsupport::TempDir dir_;

 private:
  std::string root_;
};

}  // namespace storetest
