// Configuration files a cloned repository can bring, as the model loader reads them (the first byte picks
// one): tarnwick.json's "models"."providers" map, providers.json, and models/models.json's model list. A
// file either gives its records or raises a JSON syntax or decoding error; merging a map into itself keeps
// its providers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "model/config.hpp"
#include "model/model.hpp"
#include "platform/json/value.hpp"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  try {
    json::value doc = json::parse(fuzz::text_of(data + 1, size - 1));
    switch (data[0] % 3) {
      case 0: {
        const auto* models = doc.is_object() ? doc.get_object().if_contains("models") : nullptr;
        const auto* providers =
            models && models->is_object() ? models->get_object().if_contains("providers") : nullptr;
        if (!providers) break;
        auto map =
            model::ProviderMap::from_json(*providers, {std::string("models"), std::string("providers")});
        auto merged = map;
        model::merge_providers(merged, map);
        break;
      }
      case 1:
        if (doc.is_object() && doc.get_object().contains("providers"))
          (void)model::ProvidersFile::from_json(doc);
        break;
      default:
        if (!doc.is_array()) break;
        for (std::size_t i = 0; i < doc.get_array().size(); ++i) {
          auto m = model::Model::from_json(doc.get_array()[i], {i});
          (void)m.selector();
        }
        break;
    }
  } catch (const json::ParseError&) {
  } catch (const json::DecodeError&) {
  }
  return 0;
}
