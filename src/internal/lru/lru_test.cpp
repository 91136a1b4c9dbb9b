#include "internal/lru/lru.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "trelmont/uuid/uuid.hpp"

namespace internal::lru {
namespace {

// One scripted step: "s k v" sets k to v, "g k" gets k, "e" evicts.
struct Step {
  char op;
  std::string key;
  int value = 0;
};

struct Row {
  std::string label;
  std::int32_t capacity;
  std::vector<Step> steps;
  std::vector<std::pair<std::string, int>> remaining;  // keys held afterwards, with their values
  std::vector<std::string> gone;
};

TEST(LruCache, Eviction) {
  const Row rows[] = {
      {"get refreshes",
       2,
       {{'s', "a", 1}, {'s', "b", 2}, {'g', "a"}, {'s', "c", 3}},
       {{"a", 1}, {"c", 3}},
       {"b"}},
      {"oldest goes", 2, {{'s', "a", 1}, {'s', "b", 2}, {'s', "c", 3}}, {{"b", 2}, {"c", 3}}, {"a"}},
      {"reset when full evicts the other key",
       2,
       {{'s', "a", 1}, {'s', "b", 2}, {'g', "a"}, {'s', "a", 9}},
       {{"a", 9}},
       {"b"}},
      {"reset when full evicts the key itself",
       2,
       {{'s', "a", 1}, {'s', "b", 2}, {'s', "a", 9}},
       {{"a", 9}, {"b", 2}},
       {}},
      {"capacity 0 keeps the last", 0, {{'s', "a", 1}, {'s', "b", 2}}, {{"b", 2}}, {"a"}},
      {"capacity 1 keeps the last", 1, {{'s', "a", 1}, {'s', "b", 2}, {'s', "c", 3}}, {{"c", 3}}, {"a", "b"}},
      {"a miss changes nothing",
       2,
       {{'s', "a", 1}, {'s', "b", 2}, {'g', "zz"}, {'s', "c", 3}},
       {{"b", 2}, {"c", 3}},
       {"a", "zz"}},
      {"explicit evict", 3, {{'s', "a", 1}, {'s', "b", 2}, {'g', "a"}, {'e', ""}}, {{"a", 1}}, {"b"}},
      {"evict on empty", 3, {{'e', ""}, {'s', "a", 1}}, {{"a", 1}}, {}},
  };
  for (const auto& row : rows) {
    auto c = cache<std::string, int>(row.capacity);
    for (const auto& s : row.steps) {
      if (s.op == 's') c.set(s.key, s.value);
      if (s.op == 'g') c.get(s.key);
      if (s.op == 'e') c.evict();
    }
    EXPECT_EQ(c.size(), row.remaining.size()) << row.label;
    for (const auto& key : row.gone) EXPECT_FALSE(c.contains(key)) << row.label << ": " << key;
    for (const auto& [key, value] : row.remaining) EXPECT_EQ(c.get(key), value) << row.label << ": " << key;
  }
}

TEST(LruCache, SharesValuesUnderUuidKeys) {
  auto c = cache<trelmont::uuid::Uuid, std::shared_ptr<std::string>>(100);
  auto conv = std::make_shared<std::string>("conversation");
  c.set(trelmont::uuid::Uuid{1, 2}, conv);
  auto got = c.get(trelmont::uuid::Uuid{1, 2});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), conv.get());
  EXPECT_FALSE(c.get(trelmont::uuid::Uuid{2, 1}));
  for (std::uint64_t i = 0; i < 150; ++i) c.set(trelmont::uuid::Uuid{0, i}, conv);
  EXPECT_EQ(c.size(), 100u);
  EXPECT_FALSE(c.contains(trelmont::uuid::Uuid{1, 2}));
  EXPECT_TRUE(c.contains(trelmont::uuid::Uuid{0, 149}));
  EXPECT_FALSE(c.contains(trelmont::uuid::Uuid{0, 49}));
}

}  // namespace
}  // namespace internal::lru
