// Memory search and create bodies from outside: the JSON body, then the hit limit and the filter a search
// reads from it and the write request a create reads. The limit is always an int32 (5 unless `max_hits`
// is a number), and a filter or request either decodes or refuses with a decoding error.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway_body.hpp"
#include "job/memory/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::gateway_body(data, size);
  if (!body) return 0;
  const auto* value = &*body;
  fuzz::decode_or_refuse([&] { (void)job::MemoryWriteRequest::from_json(*value); });
  const auto* params = value->if_object();
  if (params == nullptr) return 0;
  const auto* max_hits = params->if_contains("max_hits");
  const auto limit = gateway::server::memory_search_limit(max_hits);
  if (max_hits == nullptr || !max_hits->is_number()) FUZZ_CHECK(limit == 5);
  if (max_hits != nullptr && max_hits->is_int64() && std::llabs(max_hits->get_int64()) < 1000)
    FUZZ_CHECK(limit == max_hits->get_int64());
  if (const auto* query = params->if_contains("query")) {
    fuzz::decode_or_refuse([&] { (void)job::MemoryQuery::from_json(*query); });
  }
  return 0;
}
