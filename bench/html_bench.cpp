// HTML to text of a 5 MB page of ordinary markup (paragraphs, links, entities, a script and a style block).
#include <benchmark/benchmark.h>

#include <string>

#include "tools/web_fetch/html.hpp"

namespace {

std::string page(std::size_t bytes) {
  std::string p = "<html><head><title>Bench</title><style>p{margin:0}</style></head><body>";
  while (p.size() < bytes)
    p += "<div class=\"row\"><p>Some <a href=\"/x?a=1&amp;b=2\">linked</a> text &amp; more &lt;here&gt;, "
         "<b>bold</b> and <i>italic</i>.</p>\n<script>var x = 1;</script></div>\n";
  return p + "</body></html>";
}

void BM_HtmlToText5MB(benchmark::State& state) {
  const std::string html = page(5u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tools::web_fetch::extracted_fetch_text(html, "text/html"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToText5MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
