/*
 * Walks one job state through requesting, querying and clearing stops: r1 gets a plain stop, r2 a
 * forced one and r3 none. load is not called, so the store root need not exist.
 */
#include "job/engine/runtime_state.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GatewayJobState, StopRequestsAndClearing) {
  job::GatewayJobState state("/nonexistent/jobs");
  EXPECT_FALSE(state.should_cancel("r1"));
  EXPECT_FALSE(state.should_force_stop("r1"));

  state.request_stop("r1", false);
  EXPECT_TRUE(state.should_cancel("r1"));
  EXPECT_FALSE(state.should_force_stop("r1"));

  state.request_stop("r2", true);
  state.request_stop("r2", false);  // a plain request keeps the forced one
  EXPECT_TRUE(state.should_cancel("r2"));
  EXPECT_TRUE(state.should_force_stop("r2"));
  EXPECT_FALSE(state.should_cancel("r3"));

  // Set directly in the map, so the last check can tell a control clear from a full clear.
  state.notification_warning_sent["r2"] = true;
  state.clear_control_requests("r2");
  // Clearing a run without entries must do nothing.
  state.clear_control_requests("never-requested");
  EXPECT_FALSE(state.should_cancel("r2"));
  EXPECT_FALSE(state.should_force_stop("r2"));
  EXPECT_TRUE(state.should_cancel("r1"));
  EXPECT_EQ(state.notification_warning_sent.count("r2"), 1U);  // not a control request
}

}  // namespace
