// The webhook body budget's shares: a key (a route, a peer) holds at most its share, every lease together
// at most the budget, and what a lease held comes back when it ends.
#include "internal/httpx/bounded_body.hpp"

#include <gtest/gtest.h>

namespace internal::httpx {
namespace {

TEST(BodyBudget, NoKeyHoldsMoreThanItsShareAndLeasesGiveBack) {
  BodyBudget budget(16, 10);
  {
    BodyBudget::Lease first(budget, {"route a"});
    BodyBudget::Lease second(budget, {"route a", "peer p"});
    EXPECT_TRUE(first.take(6));
    EXPECT_FALSE(second.take(5));  // route a would hold 11 of its 10
    EXPECT_TRUE(second.take(4));
    BodyBudget::Lease other(budget, {"route b", "peer p"});
    EXPECT_FALSE(other.take(7));  // peer p would hold 11
    EXPECT_TRUE(other.take(6));   // the budget is full now
    BodyBudget::Lease last(budget, {"route c"});
    EXPECT_FALSE(last.take(1));
    EXPECT_EQ(budget.held(), 16u);
  }
  EXPECT_EQ(budget.held(), 0u);
  BodyBudget::Lease again(budget, {"route a"});
  EXPECT_TRUE(again.take(10));
  // Without a share a key may take the whole budget.
  BodyBudget whole(16);
  BodyBudget::Lease all(whole, {"route a"});
  EXPECT_TRUE(all.take(16));
}

}  // namespace
}  // namespace internal::httpx
