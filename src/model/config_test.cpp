/*
 * Checks how provider and model settings in a project root and a home root are read and merged
 * into one loader state. Most of the work goes through load(), which runs load_state to its end on
 * the files a test has just written, so the merge order and the tolerance of bad files are tested
 * together. DecodingErrorTexts calls the from_json functions directly instead, because a load
 * turns a decoding error into an unused file and its path would not be seen. The order of
 * providers is part of what is compared, not only their presence.
 */
#include "model/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "model/loader.hpp"
#include "model/test_env.hpp"
#include "support/run.hpp"

namespace model {
namespace {

using platform::block_on;

class ConfigFiles : public testing::ModelEnv {
 protected:
  // Builds a new state from the files as they are now, so a test can rewrite a file and call this
  // again. The home root goes first and the workspace second; both are strings, so swapping them
  // would compile and reverse the precedence.
  std::shared_ptr<const LoaderState> load() { return block_on(load_state(home, ws)); }

  // Keeps the map's iteration order, which is the order of first insertion, so comparing the
  // result also checks that a replaced provider kept its place.
  static std::vector<std::string> names(const ProviderMap& map) {
    std::vector<std::string> out;
    for (const auto& [n, c] : map) out.push_back(n);
    return out;
  }
  static std::string provider(const std::string& name, const std::string& model_id) {
    return "\"" + name + "\":{\"baseUrl\":\"http://" + name + "\",\"models\":[{\"id\":\"" + model_id +
           "\"}]}";
  }
};

TEST_F(ConfigFiles, PathsFollowTheSuiteLayout) {
  EXPECT_EQ(tarnwick_root_config_path("/s"), "/s/.ostrane/products/tarnwick/tarnwick.json");
  // A workspace inside the suite's books folder resolves to the suite: /s/books/b1 gives paths
  // under /s. The model list comes before the providers file.
  EXPECT_EQ(tarnwick_models_paths("/s/books/b1"),
            (std::vector<std::string>{"/s/.ostrane/products/tarnwick/models/models.json",
                                      "/s/.ostrane/products/tarnwick/providers.json"}));
}

TEST_F(ConfigFiles, NothingConfigured) {
  auto s = load();
  EXPECT_TRUE(s->models.empty());
  EXPECT_TRUE(s->providers.empty());
}

TEST_F(ConfigFiles, UserOverProjectAndReplacedProviderKeepsItsPlace) {
  // The project's providers file puts A and B in the map first, which fixes their places for the
  // rest of the merge.
  write_providers(ws,
                  "{\"providers\":{" + provider("A", "project-a") + "," + provider("B", "project-b") + "}}");
  // C stands before A in this file, yet the result is A, B, C: C is new and goes to the end, while
  // A is replaced where it already stands.
  write_providers(home, "{\"providers\":{" + provider("C", "user-c") + "," + provider("A", "user-a") + "}}");
  // The configuration file beats every providers file; the user's configuration beats the project's.
  write_config(ws, "{\"models\":{\"providers\":{" + provider("B", "config-b") + "}}}");
  // B is defined in three files, with the models project-b, config-b and user-config-b; the last
  // of these must win.
  write_config(home, "{\"models\":{\"providers\":{" + provider("B", "user-config-b") + "}}}");
  auto s = load();
  EXPECT_EQ(names(s->providers), (std::vector<std::string>{"A", "B", "C"}));
  // A size of one shows that the provider was replaced whole: merged model lists would hold both
  // project-a and user-a.
  ASSERT_EQ(s->providers.find("A")->models.size(), 1u);
  EXPECT_EQ(s->providers.find("A")->models[0].id, "user-a");
  EXPECT_EQ(s->providers.find("B")->models[0].id, "user-config-b");
}

TEST_F(ConfigFiles, OneBadEntryDropsTheWholeFile) {
  // In the first case P has no models, and the well-formed Q is lost with it. 3000000000 is above
  // the 32-bit maximum of 2147483647 and drops the file, while 128000.9 is cut to 128000 and keeps
  // it. Where P survives it comes before U, since the project's file is merged before the home's.
  struct Case {
    std::string project_providers;
    std::vector<std::string> expected;
  } cases[] = {
      {"{\"providers\":{\"P\":{\"baseUrl\":\"u\"}," + provider("Q", "q") + "}}", {"U"}},
      {"{\"providers\":{\"P\":{\"baseUrl\":null,\"models\":[]}}}", {"U"}},
      {"{\"providers\":{\"P\":{\"models\":[{\"id\":\"m\",\"contextWindow\":3000000000}]}}}", {"U"}},
      {"{\"providers\":{\"P\":{\"models\":[{\"name\":\"no id\"}]}}}", {"U"}},
      {"{\"providers\":{\"P\":{\"models\":[{\"id\":\"m\",\"contextWindow\":128000.9}]}}}", {"P", "U"}},
      {"not json", {"U"}},
      {"{\"providers\":[]}", {"U"}},
  };
  // Written once and left alone, so U in each result shows that a bad project file does not stop
  // the home's file from being read.
  write_providers(home, "{\"providers\":{" + provider("U", "u") + "}}");
  for (const auto& c : cases) {
    write_providers(ws, c.project_providers);
    auto s = load();
    EXPECT_EQ(names(s->providers), c.expected) << c.project_providers;
    // P is missing from the map in the cases that drop the file, so the pointer must be tested
    // before the window is compared.
    if (auto* p = s->providers.find("P"); p && !p->models.empty())
      EXPECT_EQ(p->models[0].contextWindow, 128000);
  }
}

TEST_F(ConfigFiles, DecodingErrorTexts) {
  namespace pj = platform::json;
  // Turns a decoding error into its text and path, and gives "ok" when nothing is thrown, so a
  // missing error shows up as a plain mismatch. Other exception types pass through and fail the
  // test.
  auto err = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const pj::DecodeError& e) {
      return e.text() + " @" + e.path_text();
    }
    return "ok";
  };
  EXPECT_EQ(err([] { ProvidersFile::from_json(pj::parse("[]")); }),
            "ProvidersFile::from_json: expected object @$");
  EXPECT_EQ(err([] { ProvidersFile::from_json(pj::parse("{}")); }),
            "ProvidersFile::from_json: missing 'providers' field @$");
  EXPECT_EQ(err([] { ProvidersFile::from_json(pj::parse(R"({"providers":[]})")); }),
            "Map::from_json: expected object @$.providers");
  EXPECT_EQ(err([] { ProvidersFile::from_json(pj::parse(R"({"providers":{"p":{}}})")); }),
            "ProviderConfig::from_json: missing 'models' field @$.providers.p");
  EXPECT_EQ(err([] { ProviderConfig::from_json(pj::parse(R"({"models":{}})")); }),
            "Array::from_json: expected array @$.models");
  // Array positions in the path count from zero: the first model has an id, the empty second one
  // is reported as models[1].
  EXPECT_EQ(err([] { ProviderConfig::from_json(pj::parse(R"({"models":[{"id":"a"},{}]})")); }),
            "ModelConfig::from_json: missing 'id' field @$.models[1]");
  EXPECT_EQ(err([] { ModelConfig::from_json(pj::parse(R"({"id":"a","reasoning":"yes"})")); }),
            "Bool::from_json: expected boolean @$.reasoning");
  EXPECT_EQ(err([] { ModelConfig::from_json(pj::parse(R"({"id":"a","maxTokens":"1"})")); }),
            "Int::from_json: expected number @$.maxTokens");
  // One below the smallest 32-bit integer, -2147483648, so this is the nearest value that must
  // overflow.
  EXPECT_EQ(err([] { ModelConfig::from_json(pj::parse(R"({"id":"a","maxTokens":-2147483649})")); }),
            "Int::from_json: overflow @$.maxTokens");
  EXPECT_EQ(err([] { ModelConfig::from_json(pj::parse(R"({"id":"a","cost":{"input":true}})")); }),
            "Double::from_json: expected number @$.cost.input");
  EXPECT_EQ(err([] { CostConfig::from_json(pj::parse("1")); }), "CostConfig::from_json: expected object @$");
  // The text "Infinity" is accepted as a number here, although other members reject text, as
  // maxTokens does with "1".
  auto cost = CostConfig::from_json(pj::parse(R"({"input":"Infinity","output":1.5})"));
  EXPECT_TRUE(std::isinf(*cost.input));
  EXPECT_EQ(cost.output, 1.5);
}

TEST_F(ConfigFiles, ModelListsAndCrossReadings) {
  const std::string model = R"({"name":"listed","model_name":"m","model_type":"saas/openai"})";
  // A model list holding a providers object contributes providers; a providers file holding an array
  // contributes models.
  write_models(ws, "{\"providers\":{" + provider("FromList", "x") + "}}");
  write_providers(ws, "[" + model + "]");
  write_models(home, "[" + model + "," + model + "]");
  auto s = load();
  // One model comes from the array in the project's providers file and two from the home's list.
  // The home's two are identical, so the count also shows that duplicates are kept.
  EXPECT_EQ(s->models.size(), 3u);
  EXPECT_EQ(names(s->providers), (std::vector<std::string>{"FromList"}));
}

TEST_F(ConfigFiles, ConfigurationShapesThatContributeNothing) {
  // An array for "models", an object without "providers", and an array as the whole document. All
  // three parse as JSON, so what is tested is their shape.
  for (const char* text : {R"({"models":[]})", R"({"models":{"other":1}})", R"([1])"}) {
    write_config(ws, text);
    EXPECT_TRUE(load()->providers.empty()) << text;
  }
}

TEST_F(ConfigFiles, BookWorkspaceReadsItsSuiteAndSameSuiteReadsTwice) {
  const std::string model = R"([{"name":"m","model_name":"m","model_type":"saas/openai"}])";
  write_models(ws, model);
  std::string book = ws + "/books/b1";
  std::filesystem::create_directories(book);
  // The book folder is empty; the one model is found in the suite above it.
  EXPECT_EQ(block_on(load_state(home, book))->models.size(), 1u);
  // With the same root as home and workspace, its list is read once for each role, so the single
  // model is counted twice.
  EXPECT_EQ(block_on(load_state(ws, ws))->models.size(), 2u);
}

TEST_F(ConfigFiles, DirectoryInPlaceOfFileContributesNothing) {
  std::filesystem::create_directories(product_dir(ws) + "/providers.json");
  EXPECT_TRUE(load()->providers.empty());
}

TEST_F(ConfigFiles, AFileWhereTheProjectsStateFolderShouldBeIsLeftAloneInOneLine) {
  // A regular file where `.ostrane` should be is no folder: it is left alone as a link there is, in one
  // line for the one cause (not one for each file the load looks for), and the home's files are still read.
  std::string dir = ws + "/.ostrane";
  // The path must be free before a regular file can be written there, whether or not a folder
  // already exists.
  std::filesystem::remove_all(dir);
  testsupport::write_file(dir, "not a directory");
  write_providers(home, "{\"providers\":{" + provider("h", "m") + "}}");
  ::testing::internal::CaptureStderr();
  // Must run between the start and end of the capture. Reports are kept once per path for the
  // whole process, so this also needs a workspace path that no earlier load has reported.
  auto s = load();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(names(s->providers), std::vector<std::string>{"h"});
  EXPECT_EQ(said, dir + " is left alone: it is not a folder; its settings are not used until it is fixed\n");
}

}  // namespace
}  // namespace model
