// Resolving 10,000 selectors against a loaded configuration: 20 configured providers of 10 models each and a
// model list of 50 entries under a temporary HOME and workspace. Selectors name configured models (provider
// and id, or a bare id) and model-list entries, so no file is read per resolution; records go to a discarding
// logger so the figure is the resolution itself. A second benchmark gives one full get_model (reload
// included) for comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model/loader.hpp"
#include "model/logger.hpp"

namespace {

struct Fixture {
  std::string base, home, ws;
  std::shared_ptr<model::Loader> loader;
  std::vector<std::string> selectors;

  Fixture() {
    char tmpl[] = "/tmp/tw-model-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    home = base + "/home";
    ws = base + "/ws";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(ws + "/.ostrane/products/tarnwick/models");
    ::setenv("HOME", home.c_str(), 1);
    std::string providers = "{\"models\":{\"providers\":{";
    for (int p = 0; p < 20; ++p) {
      if (p) providers += ",";
      providers += "\"prov" + std::to_string(p) +
                   "\":{\"baseUrl\":\"http://127.0.0.1:9/v1\",\"apiKey\":\"k\",\"models\":[";
      for (int m = 0; m < 10; ++m)
        providers += std::string(m ? "," : "") + "{\"id\":\"model-" + std::to_string(p) + "-" +
                     std::to_string(m) + "\",\"contextWindow\":64000}";
      providers += "]}";
    }
    providers += "}}}";
    std::ofstream(ws + "/.ostrane/products/tarnwick/tarnwick.json") << providers;
    std::string list = "[";
    for (int i = 0; i < 50; ++i)
      list += std::string(i ? "," : "") + "{\"name\":\"listed-" + std::to_string(i) +
              "\",\"model_name\":\"gpt-5.4\",\"model_type\":\"saas/openai\",\"api_key\":\"k\"}";
    list += "]";
    std::ofstream(ws + "/.ostrane/products/tarnwick/models/models.json") << list;

    model::set_logger(
        internal::pino::logger("Model", internal::pino::Level::Info, internal::pino::Transport::discard()));
    loader = platform::block_on(model::Loader::create(home, ws));
    for (int i = 0; i < 10000; ++i) {
      int p = i % 20, m = (i / 20) % 10;
      switch (i % 3) {
        case 0:
          selectors.push_back("prov" + std::to_string(p) + "/model-" + std::to_string(p) + "-" +
                              std::to_string(m));
          break;
        case 1:
          selectors.push_back("model-" + std::to_string(p) + "-" + std::to_string(m));
          break;
        default:
          selectors.push_back("listed-" + std::to_string(i % 50));
          break;
      }
    }
  }
  ~Fixture() { std::filesystem::remove_all(base); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

platform::Task<std::size_t> resolve_all(Fixture& f) {
  auto state = f.loader->state();
  std::size_t found = 0;
  for (const auto& s : f.selectors)
    if (co_await f.loader->resolve(state, s)) ++found;
  co_return found;
}

void BM_Resolve10000Selectors(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    std::size_t found = platform::block_on(resolve_all(f));
    if (found != f.selectors.size()) st.SkipWithError("a selector did not resolve");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Resolve10000Selectors)->Unit(benchmark::kMillisecond);

void BM_GetModelWithReload(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) benchmark::DoNotOptimize(platform::block_on(f.loader->get_model("prov3/model-3-4")));
}
BENCHMARK(BM_GetModelWithReload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
