// SPDX-License-Identifier: Apache-2.0
// The memory budget of partial requests: large-body places, room for the rest, and when those
// who wait for either are woken.
#include "agent/http/budget.h"

#include <string>

#include "agent/http/connection.h"
#include "agent/http/wire.h"
#include "gtest/gtest.h"

namespace agent::http {
namespace {

class BudgetTest : public ::testing::Test {
 protected:
  // Room for 2000 bytes and two places of 1000.
  RequestBudget budget_{4000, 1000, [this] { ++wakes_; }};
  int wakes_ = 0;
};

TEST_F(BudgetTest, PlacesAreHalfTheBudgetAndAtLeastOne) {
  struct Case {
    size_t buffered;
    size_t body;
    int places;
  };
  const Case cases[] = {{4000, 1000, 2}, {4000, 3000, 1}, {0, 1000, 1}, {10000, 0, 5000}};
  for (const Case& k : cases) {
    RequestBudget b(k.buffered, k.body, [] {});
    EXPECT_EQ(b.free_places(), k.places) << k.buffered << " / " << k.body;
  }
}

TEST_F(BudgetTest, APlaceTakesTheRequestOffTheRoom) {
  Conn a{WireLimits{}}, b{WireLimits{}}, c{WireLimits{}};
  a.in = std::string(1500, 'a');
  budget_.Recharge(&a);
  EXPECT_EQ(a.charged, 1500u);
  EXPECT_TRUE(budget_.RoomForPartials());
  c.in = std::string(600, 'c');
  budget_.Recharge(&c);
  EXPECT_FALSE(budget_.RoomForPartials());  // 2100 of 2000

  EXPECT_TRUE(budget_.TakeLargePlace(&a));
  EXPECT_TRUE(a.large);
  EXPECT_EQ(a.charged, 0u);
  EXPECT_TRUE(budget_.RoomForPartials());  // 600 left
  a.in.append(5000, 'a');
  budget_.Recharge(&a);  // a request with a place is not charged
  EXPECT_EQ(a.charged, 0u);
  EXPECT_TRUE(budget_.RoomForPartials());

  EXPECT_TRUE(budget_.TakeLargePlace(&b));
  EXPECT_FALSE(budget_.TakeLargePlace(&c));
  EXPECT_FALSE(c.large);
  EXPECT_EQ(c.charged, 600u);
  EXPECT_EQ(budget_.free_places(), 0);
  budget_.GiveLargePlace(&a);
  EXPECT_FALSE(a.large);
  EXPECT_EQ(budget_.free_places(), 1);
  budget_.GiveLargePlace(&a);  // only once
  EXPECT_EQ(budget_.free_places(), 1);
  EXPECT_TRUE(budget_.TakeLargePlace(&c));
  EXPECT_EQ(wakes_, 0);  // nobody waited
}

TEST_F(BudgetTest, WaitersAreWokenWhenWhatTheyWaitForIsGivenBack) {
  Conn a{WireLimits{}}, b{WireLimits{}}, c{WireLimits{}};
  a.in = std::string(2500, 'a');
  budget_.Recharge(&a);
  EXPECT_FALSE(budget_.AddWaiter(Hold::kRoom));  // no room yet
  a.in.resize(100);
  budget_.Recharge(&a);  // room freed with a waiter
  EXPECT_EQ(wakes_, 1);
  EXPECT_TRUE(budget_.AddWaiter(Hold::kRoom));  // room is there already
  budget_.RemoveWaiter(Hold::kRoom);
  budget_.RemoveWaiter(Hold::kRoom);
  a.in.clear();
  budget_.Recharge(&a);
  EXPECT_EQ(wakes_, 1);  // no waiter left

  EXPECT_TRUE(budget_.TakeLargePlace(&b));
  EXPECT_TRUE(budget_.TakeLargePlace(&c));
  EXPECT_FALSE(budget_.AddWaiter(Hold::kPlace));  // none free
  budget_.GiveLargePlace(&b);
  EXPECT_EQ(wakes_, 2);
  EXPECT_TRUE(budget_.AddWaiter(Hold::kPlace));  // one is free already
  EXPECT_FALSE(budget_.AddWaiter(Hold::kNone));
  budget_.RemoveWaiter(Hold::kPlace);
  budget_.RemoveWaiter(Hold::kPlace);
  budget_.RemoveWaiter(Hold::kNone);
  budget_.GiveLargePlace(&c);
  EXPECT_EQ(wakes_, 2);
}

TEST_F(BudgetTest, ReleaseGivesBackAllAClosedConnectionHeld) {
  Conn a{WireLimits{}}, b{WireLimits{}};
  a.in = std::string(2500, 'a');
  budget_.Recharge(&a);
  EXPECT_TRUE(budget_.TakeLargePlace(&b));
  EXPECT_FALSE(budget_.AddWaiter(Hold::kRoom));
  budget_.Release(&a);
  EXPECT_TRUE(budget_.RoomForPartials());
  EXPECT_EQ(wakes_, 1);  // the room waiter
  budget_.Release(&b);
  EXPECT_EQ(budget_.free_places(), 2);
  EXPECT_EQ(wakes_, 1);  // nobody waits for a place
}

}  // namespace
}  // namespace agent::http
