// The run folders of a workspace as a cloned project may carry them: a link on the way to
// <workspace>/.ostrane/products/tarnwick/jobs is refused before a run's folder is made, and nothing is
// made where it leads.
#include <gtest/gtest.h>

#include <filesystem>

#include "job/engine/run_workspace.hpp"
#include "job/store/store.hpp"
#include "job/test_env.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RunFolders, AClonedLinkOnTheWayIsRefused) {
  for (const std::string linked : {".ostrane", ".ostrane/products/tarnwick/jobs"}) {
    SCOPED_TRACE(linked);
    testsupport::TempDir dir;
    jobtest::SavedEnvironment saved;
    saved.save({"HOME", "GIT_CONFIG_NOSYSTEM"});
    jobtest::use_git_home(dir.file("home"));
    const std::string project = dir.file("project"), outside = dir.file("outside");
    fs::create_directories(outside);
    fs::create_directories(fs::path(project + "/" + linked).parent_path());
    fs::create_symlink(outside, project + "/" + linked);
    job::SystemStore store{dir.file("store")};
    job::JobDefinition d;
    d.id = "job";
    d.kind = "job.proposal";
    d.config = boost::json::object{{"workspace", project}};
    platform::block_on(store.save_definition(d));
    job::JobRun run;
    run.id = "r1";
    run.job_id = "job";
    EXPECT_THROW(platform::block_on(job::prepare_run_workspace(store, d, run)), trelmont::fsx::RefusedEntry);
    EXPECT_TRUE(fs::is_empty(outside));
    saved.restore();
  }
}

}  // namespace
