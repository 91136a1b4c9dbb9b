// The starter attachments of a run whose workspace is a cloned repository (real git) that carries one of the
// folders on the way to its starter-attachment directory as an absolute link to a folder outside: the
// gateway, fetching from a loopback fake of the Feishu open API, writes nothing where the link leads, and
// each attachment says it could not be written, naming the link. Without a link, the file, its text and the
// manifests are written where they always were.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <map>

#include "agent/testing.hpp"
#include "gateway/server/attachments/starter_attachments.hpp"
#include "gateway/server/attachments/testing.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/testing.hpp"
#include "job/proposal/intake.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "job/test_env.hpp"
#include "platform/json/value.hpp"
#include "support/cloned_project.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// The fake server's body is a lambda coroutine owned by with_fake_server while it runs, so it captures the
// test's locals by reference, and takes the server, which with_fake_server keeps until the body has ended,
// by reference (docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using platform::Task;
namespace fs = std::filesystem;
namespace json = boost::json;

using testsupport::tree;

// GIT_CONFIG_NOSYSTEM and CI as they were, put back when it goes.
struct EnvironmentKept {
  jobtest::SavedEnvironment saved;
  EnvironmentKept() { saved.save({"GIT_CONFIG_NOSYSTEM", "CI"}); }
  ~EnvironmentKept() { saved.restore(); }
  EnvironmentKept(const EnvironmentKept&) = delete;
  EnvironmentKept& operator=(const EnvironmentKept&) = delete;
};

TEST(StarterAttachmentLinks, NothingIsWrittenThroughALinkTheWorkspaceCarries) {
  const std::string dir = ".ostrane/products/tarnwick/starter_attachments";
  struct Case {
    std::string link;  // in the repository, to the outside folder; none for the plain checkout
  } cases[] = {{""},
               {".ostrane"},
               {".ostrane/products"},
               {".ostrane/products/tarnwick"},
               {".ostrane/products/tarnwick/starter_attachments"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.empty() ? std::string("no link") : c.link);
    support::TempHome home;
    EnvironmentKept kept;
    jobtest::use_git_home(home.path());
    ::unsetenv("CI");
    testsupport::TempDir work;
    const std::string clone = work.path() + "/clone";
    const std::string outside = work.path() + "/outside";
    fs::create_directories(outside);
    testsupport::clone_with_link(work.path() + "/origin", clone, c.link, outside,
                                 testsupport::home_options(home.path(), work.path()));
    if (HasFatalFailure()) return;
    const auto before = tree(outside);

    support::with_fake_server([&](testsupport::FakeHttpServer& server) -> Task<void> {
      server.set_default_for(
          "/open-apis/auth/v3/tenant_access_token/internal",
          testsupport::FakeReply::json(
              200,
              json::object{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-1"}, {"expire", 7200}}));
      testsupport::FakeReply file;
      file.body = "plain words\n";
      file.headers = {{"Content-Type", "text/plain"}};
      server.set_default_for("/open-apis/im/v1/messages/om_1/resources/file_txt", file);
      auto gw = co_await gateway::server::testing::feishu_job_gateway(
          gateway::server::testing::local_options(home.path(), work.path()), server.url(), clone, clone);
      json::value input = json::object{
          {"message_id", "om_1"},
          {"channel_id", "feishu"},
          {"account_id", "main"},
          {"starter_attachments",
           json::array{job::E2EStarterAttachment{"file_txt", "text/plain", "feishu://file/file_txt",
                                                 std::string("notes.txt"), std::nullopt, std::nullopt}
                           .to_json()}}};
      auto out = co_await gw->job_runs().materialize_starter_attachments_for_run("r1", input);
      const json::array& list = out->as_object().at("materialized_starter_attachments").as_array();
      CO_ASSERT_EQ(list.size(), 1u);
      const json::object& entry = list[0].as_object();
      const std::string saved_at = clone + "/" + dir;
      if (c.link.empty()) {
        EXPECT_EQ(entry.at("status"), "materialized") << platform::json::write(entry);
        EXPECT_EQ(entry.at("saved_path"), json::value(saved_at + "/notes.txt"));
        EXPECT_EQ(testsupport::read_file(saved_at + "/notes.txt"), "plain words\n");
        EXPECT_EQ(testsupport::read_file(saved_at + "/notes.txt.extracted.txt"), "plain words\n");
        EXPECT_EQ(testsupport::read_file(saved_at + "/manifest.json"),
                  platform::json::write(json::value(list)));
        EXPECT_NE(testsupport::read_file(saved_at + "/manifest.md").find("notes.txt"), std::string::npos);
        EXPECT_EQ(out->as_object().at("starter_attachment_manifest_path"),
                  json::value(saved_at + "/manifest.json"));
      } else {
        EXPECT_EQ(entry.at("status"), "unresolved");
        const json::value* note = entry.if_contains("note");
        EXPECT_EQ(note ? *note : json::value(),
                  json::value("Failed to write starter attachment: " + clone + "/" + c.link +
                              " is left alone: it is a symbolic link"))
            << platform::json::write(entry);
        // Nothing was downloaded for a folder that cannot hold it.
        for (const auto& r : server.requests())
          EXPECT_EQ(r.target.find("/resources/"), std::string::npos) << r.target;
      }
      // The run goes on with the attachments' artifacts: the entry, and the two manifests when they were
      // written (none read through a link).
      const json::value* artifacts = out->as_object().if_contains("starter_attachment_artifacts");
      CO_ASSERT_TRUE(artifacts != nullptr && artifacts->is_array());
      EXPECT_EQ(artifacts->as_array().size(), c.link.empty() ? 3u : 1u) << platform::json::write(*artifacts);
      EXPECT_EQ(fs::exists(saved_at + "/digest.md"), c.link.empty());
    });
    EXPECT_EQ(tree(outside), before);
  }
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
