/*
 * Checks where provider manifests are looked for, how their entries are merged and which files are
 * left out. The candidate-order test compares path strings alone and needs no files. The other two
 * write manifests below a temporary directory, run the loading coroutine to its end with block_on
 * and look at the merged entries. The last test also calls the parser directly, because the loader
 * skips a bad manifest where the parser raises.
 */
#include "internal/resource_providers/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"

namespace internal::resource_providers {
namespace {

namespace fs = std::filesystem;
using platform::block_on;
using testsupport::TempDir;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::write_file(path, text);
}

// The order goes from the file system's root down to the given root. Here the three ancestors give
// three paths each and /s/books/b1 itself gives one, ten in all.
TEST(ResourceProviders, CandidateOrder) {
  EXPECT_EQ(provider_manifest_candidates("/s/books/b1", std::nullopt),
            (std::vector<std::string>{
                "/.ostrane/resource-providers.json", "/.ostrane/products/tarnwick/resource-providers.json",
                "/.ostrane/products/tarnwick/providers.json", "/s/.ostrane/resource-providers.json",
                "/s/.ostrane/products/tarnwick/resource-providers.json",
                "/s/.ostrane/products/tarnwick/providers.json", "/s/books/.ostrane/resource-providers.json",
                "/s/books/.ostrane/products/tarnwick/resource-providers.json",
                "/s/books/.ostrane/products/tarnwick/providers.json",
                "/s/books/b1/.ostrane/resource-providers.json"}));
  // The home's product paths move to the front. /s is also an ancestor of the root, so its
  // providers.json would come up twice; the count of 1 pins that a path is listed once.
  auto with_home = provider_manifest_candidates("/s/books/b1", std::string("/s"));
  EXPECT_EQ(with_home[0], "/s/.ostrane/products/tarnwick/resource-providers.json");
  EXPECT_EQ(with_home[1], "/s/.ostrane/products/tarnwick/providers.json");
  EXPECT_EQ(std::count(with_home.begin(), with_home.end(), "/s/.ostrane/products/tarnwick/providers.json"),
            1);
}

// A manifest a clone carries as a link, or behind a linked `.ostrane`, is not read; the plain one beside
// it still is.
TEST(ResourceProviders, ALinkedManifestIsPassedOver) {
  // Each round links one level: the whole .ostrane directory, a manifest directly in it, or one
  // deeper down. An entry named "outside" in the result would mean that the link was followed.
  for (const std::string link :
       {".ostrane", ".ostrane/resource-providers.json", ".ostrane/products/tarnwick/providers.json"}) {
    SCOPED_TRACE(link);
    TempDir t;
    const std::string root = t.path() + "/proj", outside = t.path() + "/outside";
    put(outside + "/.ostrane/resource-providers.json", R"([{"name":"outside"}])");
    put(outside + "/.ostrane/products/tarnwick/providers.json", R"([{"name":"outside"}])");
    put(root + "/.ostrane/products/tarnwick/resource-providers.json", R"([{"name":"own"}])");
    // The plain directory has to go before a link can take its name. The "own" manifest goes with
    // it, which is why this round expects an empty list and the other two expect "own".
    if (link == ".ostrane") fs::remove_all(root + "/.ostrane");
    fs::create_symlink(outside + "/" + link, root + "/" + link);
    std::vector<std::string> names;
    for (const auto& p : block_on(load_resource_providers(root, std::nullopt))) names.push_back(p.name);
    EXPECT_EQ(names, link == ".ostrane" ? std::vector<std::string>{} : std::vector<std::string>{"own"});
  }
}

TEST(ResourceProviders, MergingPrecedenceAndInvalidFiles) {
  TempDir t;
  std::string root = t.path() + "/proj/sub";
  fs::create_directories(root);
  // The name " slides-main " is trimmed, and the entry with a blank name is dropped without
  // spoiling its neighbours.
  put(t.path() + "/proj/.ostrane/resource-providers.json",
      R"([{"name":" slides-main "},{"name":"shared","title":"from parent"},{"name":"  "}])");
  // This manifest is nearer to the root, so its "shared" replaces the parent's. The blank endpoint
  // is trimmed to an empty string but stays present, and metadata may be any JSON value, here a
  // string.
  put(root + "/.ostrane/resource-providers.json",
      R"({"providers":[{"name":"shared","title":"from root","endpoint":"   ","capabilities":["read","list"],"metadata":"m"}]})");
  // The model-provider form of providers.json contributes nothing, nor does a file with one bad entry.
  put(root + "/.ostrane/products/tarnwick/providers.json", R"({"providers":{"openai":{}}})");
  // The title 5 makes the whole file invalid, so "ok" is lost too and the list has two entries,
  // not three.
  put(t.path() + "/proj/.ostrane/products/tarnwick/resource-providers.json",
      R"([{"name":"bad","title":5},{"name":"ok"}])");
  auto list = block_on(load_resource_providers(root, std::nullopt));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "slides-main");
  EXPECT_EQ(list[0].title, "slides-main");
  EXPECT_EQ(list[0].kind, "generic");
  EXPECT_EQ(platform::json::write(list[0].metadata), "{}");
  EXPECT_EQ(list[1].title, "from root");
  EXPECT_EQ(list[1].endpoint, "");
  EXPECT_EQ(platform::json::write(list[1].metadata), "\"m\"");
  // The name looked up is trimmed like the stored ones, but its case counts, and a blank name
  // finds nothing.
  EXPECT_TRUE(block_on(find_resource_provider(root, " slides-main\n", std::nullopt)));
  EXPECT_FALSE(block_on(find_resource_provider(root, "Slides-Main", std::nullopt)));
  EXPECT_FALSE(block_on(find_resource_provider(root, "  ", std::nullopt)));
  try {
    parse_provider_manifest("p.json", R"([{"name":"x","capabilities":[1]}])");
    ADD_FAILURE();
  } catch (const platform::Failure& e) {
    EXPECT_EQ(e.message(),
              "invalid provider entry in p.json: JsonDecodeError((/0/capabilities/0, String::from_json: "
              "expected string))");
  }
  EXPECT_THROW(parse_provider_manifest("p.json", "{}"), platform::Failure);
}

}  // namespace
}  // namespace internal::resource_providers
