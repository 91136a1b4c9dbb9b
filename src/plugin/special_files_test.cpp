// Configuration and status files that name something other than a regular file (a FIFO, /dev/zero) are
// refused at once like unreadable files: model loading, key lookup, the plugin registry and gateway discovery
// neither hang nor run out of memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "model/loader.hpp"
#include "model/test_env.hpp"
#include "onboarding/config.hpp"
#include "plugin/portavel/portavel.hpp"
#include "plugin/registry.hpp"
#include "security/security.hpp"
#include "support/pace.hpp"
#include "workspace/workspace.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

class SpecialFiles : public model::testing::ModelEnv {
 protected:
  static void fifo(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  }
  static void zero(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
  }
};

TEST_F(SpecialFiles, AreSkippedLikeUnreadableFiles) {
  // The project's files are special; the user's files are ordinary and still count.
  zero(product_dir(ws) + "/providers.json");
  fifo(product_dir(ws) + "/models/models.json");
  fifo(product_dir(ws) + "/tarnwick.json");
  zero(ws + "/.ostrane/suite-status.json");
  write_models(
      home,
      R"([{"name":"mine","model_name":"m","model_type":"saas/openai","base_url":"http://x","api_key":"k"}])");
  write_config(home, R"({"qwen_api_key":"user-key","agents":{"defaults":{"workspace":"/w"}}})");
  auto started = std::chrono::steady_clock::now();
  platform::block_on([&]() -> platform::Task<void> {
    auto loader = co_await model::Loader::create(home, ws);
    auto m = co_await loader->get_model("mine");
    EXPECT_TRUE(m && m->model_name == "m");
    EXPECT_EQ(co_await loader->load_qwen_api_key(), std::optional<std::string>("user-key"));
    auto config = co_await plugin::load_plugin_config(home, ws);
    EXPECT_TRUE(config && config->is_object());  // the user's file; the project's FIFO is skipped
    EXPECT_FALSE(co_await plugin::portavel::discover_from_suite_status_for_workspace_root(ws));
    // The other readers of tarnwick.json pass over the project's FIFO to the user's file.
    auto loaded = co_await onboarding::load_config(home, ws);
    EXPECT_EQ(loaded.path, product_dir(home) + "/tarnwick.json");
    auto [root, from] = co_await workspace::configured_workspace(home, ws);
    EXPECT_EQ(root, "/w");
    EXPECT_TRUE(co_await security::SecurityRuntime::create(home, ws));
  }());
  // A reader that waited on the FIFO would hang: only that reaches the bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
