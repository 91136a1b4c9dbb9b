/*
 * Writes product configurations for a home and a workspace directory, loads a PluginRuntime from
 * them and compares the records it returns. Most checks go through a helper that builds a new
 * runtime for each listing, so they see the files as they are at that moment. The reload test
 * keeps one runtime instead, to tell a changed file from a changed record set.
 */
#include "plugin/registry.hpp"

#include <gtest/gtest.h>

#include "model/test_env.hpp"

namespace plugin {
namespace {

using platform::block_on;
namespace pj = platform::json;

class Plugins : public model::testing::ModelEnv {
 protected:
  std::vector<PluginRecord> list() { return block_on(PluginRuntime::create(home, ws))->list(); }
  // Joins id and status, so one comparison checks both the order and the statuses.
  static std::vector<std::string> ids(const std::vector<PluginRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id + ":" + r.status);
    return out;
  }
};

TEST_F(Plugins, StatusesAndListingOrder) {
  std::string installed = base_ + "/installed";
  std::filesystem::create_directories(installed);
  // Covers the odd shapes together: "B" is a bare true, "str" has a text for enabled, "aa" and
  // "off" are disabled although their install directory exists, and "a" appears under installs
  // alone.
  write_config(ws, R"({"plugins":{
      "entries":{"b":{},"aa":{"enabled":false},"off":{"enabled":false},"str":{"enabled":"false"},"B":true},
      "installs":{"aa":{"installPath":")" +
                       installed + R"("},
                  "off":{"installPath":")" +
                       installed + R"("},
                  "a":{"installPath":")" +
                       installed + R"(","source":" npm ","spec":"x@1",
                       "resolvedVersion":"  ","version":"1.2.0"},
                  "blank":{"installPath":"   "},
                  "gone":{"installPath":")" +
                       base_ + R"(/missing"}}}})");
  auto records = list();
  EXPECT_EQ(ids(records), (std::vector<std::string>{"B:missing_install", "a:enabled", "b:missing_install",
                                                    "aa:disabled", "off:disabled", "str:missing_install",
                                                    "gone:missing_install", "blank:missing_install"}));
  // Index 1 is "a" in the order checked above.
  const PluginRecord& a = records[1];
  EXPECT_EQ(a.source, "npm");
  EXPECT_EQ(a.spec, "x@1");
  EXPECT_EQ(a.version, "1.2.0");
  EXPECT_EQ(a.install_path, installed);
}

// "p" has only an entry and "q" only an install, so each shows null for the other half of its
// metadata, and unset optional fields are left out.
TEST_F(Plugins, RecordJson) {
  write_config(ws, R"({"plugins":{"entries":{"p":{"enabled":true}},"installs":{"q":{"installPath":"/nowhere",
      "resolvedVersion":"2"}}}})");
  auto rt = block_on(PluginRuntime::create(home, ws));
  EXPECT_EQ(
      pj::write(rt->get("p")->to_json()),
      R"({"id":"p","enabled":true,"status":"missing_install","metadata":{"entry":[{"enabled":true}],"install":null}})");
  EXPECT_EQ(pj::write(rt->get("q")->to_json()),
            R"({"id":"q","enabled":true,"status":"missing_install","version":"2","install_path":"/nowhere",)"
            R"("metadata":{"entry":null,"install":[{"installPath":"/nowhere","resolvedVersion":"2"}]}})");
  EXPECT_FALSE(rt->get("P"));
}

TEST_F(Plugins, WorkingDirectoryConfigurationAloneCounts) {
  write_config(home, R"({"plugins":{"entries":{"from-home":{}}}})");
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"from-home:missing_install"}));
  // A project file that parses takes over even without a "plugins" section, so the home plugin
  // disappears.
  write_config(ws, R"({"other":1})");
  EXPECT_TRUE(list().empty());
  // A file that does not parse is passed over, which brings the home plugin back.
  write_config(ws, "not json");
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"from-home:missing_install"}));
  write_config(ws, R"({"plugins":{"entries":[],"installs":{"x":{}}}})");
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"x:missing_install"}));
}

TEST_F(Plugins, ConfigPaths) {
  EXPECT_EQ(config_paths("/h", "/h"),
            (std::vector<std::string>{"/h/.ostrane/products/tarnwick/tarnwick.json"}));
  // The book directory resolves to the suite root /h, so the same path appears twice.
  EXPECT_EQ(config_paths("/h", "/h/books/b"),
            (std::vector<std::string>{"/h/.ostrane/products/tarnwick/tarnwick.json",
                                      "/h/.ostrane/products/tarnwick/tarnwick.json"}));
}

TEST_F(Plugins, ReloadSwapsRecordsWhole) {
  write_config(ws, R"({"plugins":{"entries":{"one":{}}}})");
  auto rt = block_on(PluginRuntime::create(home, ws));
  write_config(ws, R"({"plugins":{"entries":{"two":{}}}})");
  // The file already names "two", but records change only through load.
  EXPECT_EQ(rt->list().at(0).id, "one");
  block_on(rt->load());
  EXPECT_EQ(rt->list().at(0).id, "two");
}

}  // namespace
}  // namespace plugin
