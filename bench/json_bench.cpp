// JSON parse plus compact write of a ~1 MB document, beside raw Boost.JSON parse plus serialize of the same
// text as the reference.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "platform/json/value.hpp"

namespace {

// A document shaped like the program's traffic: records with texts (some escaped or non-ASCII), integers,
// fractions, booleans, nulls and nested arrays.
const std::string& document() {
  static const std::string doc = [] {
    namespace json = platform::json;
    json::array records;
    unsigned seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    std::size_t size = 0;
    for (int i = 0; size < 1'000'000; ++i) {
      json::object r;
      r["id"] = i;
      r["name"] = "record-" + std::to_string(next() % 100000);
      r["text"] =
          i % 3 == 0 ? "line one\nline \"two\"\tend / path" : "h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC 100";
      r["score"] = static_cast<double>(next() % 100000) / 1000.0;
      r["active"] = i % 2 == 0;
      r["parent"] = nullptr;
      json::array tags;
      for (int k = 0; k < 4; ++k) tags.emplace_back("tag" + std::to_string(next() % 50));
      r["tags"] = std::move(tags);
      json::object meta;
      meta["created_at"] = 1714593600000 + i;
      meta["ratio"] = 1.0 / (i + 3);
      r["meta"] = std::move(meta);
      size += json::write(r).size() + 1;
      records.emplace_back(std::move(r));
    }
    json::object root;
    root["records"] = std::move(records);
    return json::write(root);
  }();
  return doc;
}

// The two libraries compared, behind one face: parse a document, write a value back.
struct PlatformJson {
  static auto parse(const std::string& doc) { return platform::json::parse(doc); }
  static std::string write(const auto& v) { return platform::json::write(v); }
};
struct BoostJson {
  static boost::json::value parse(const std::string& doc) {
    boost::json::parse_options opts;
    opts.max_depth = 1024;
    return boost::json::parse(doc, {}, opts);
  }
  static std::string write(const boost::json::value& v) { return boost::json::serialize(v); }
};

// Runs `step` once an iteration and counts the document's bytes as processed by each.
template <class Step>
void per_document(benchmark::State& state, Step step) {
  for (auto _ : state) step();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

template <class Lib>
void parse_and_write(benchmark::State& state) {
  const std::string& doc = document();
  per_document(state, [&] {
    std::string out = Lib::write(Lib::parse(doc));
    benchmark::DoNotOptimize(out.data());
  });
}

template <class Lib>
void write_only(benchmark::State& state) {
  auto v = Lib::parse(document());
  per_document(state, [&] {
    std::string out = Lib::write(v);
    benchmark::DoNotOptimize(out.data());
  });
}

template <class Lib>
void parse_only(benchmark::State& state) {
  const std::string& doc = document();
  per_document(state, [&] { benchmark::DoNotOptimize(Lib::parse(doc)); });
}

void BM_PlatformParseWrite(benchmark::State& state) { parse_and_write<PlatformJson>(state); }
BENCHMARK(BM_PlatformParseWrite)->Unit(benchmark::kMillisecond);

void BM_BoostParseSerialize(benchmark::State& state) { parse_and_write<BoostJson>(state); }
BENCHMARK(BM_BoostParseSerialize)->Unit(benchmark::kMillisecond);

void BM_PlatformWriteOnly(benchmark::State& state) { write_only<PlatformJson>(state); }
BENCHMARK(BM_PlatformWriteOnly)->Unit(benchmark::kMillisecond);

void BM_BoostSerializeOnly(benchmark::State& state) { write_only<BoostJson>(state); }
BENCHMARK(BM_BoostSerializeOnly)->Unit(benchmark::kMillisecond);

void BM_PlatformParseOnly(benchmark::State& state) { parse_only<PlatformJson>(state); }
BENCHMARK(BM_PlatformParseOnly)->Unit(benchmark::kMillisecond);

void BM_BoostParseOnly(benchmark::State& state) { parse_only<BoostJson>(state); }
BENCHMARK(BM_BoostParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
