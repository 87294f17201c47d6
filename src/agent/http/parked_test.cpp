// SPDX-License-Identifier: Apache-2.0
// The parker's books: who is parked for what until when, who is released in which order, and
// how the held ones are counted in the budget.
#include "agent/http/parked.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "agent/http/budget.h"
#include "agent/http/connection.h"
#include "agent/http/wire.h"
#include "gtest/gtest.h"

namespace agent::http {
namespace {

// A point of the parker's clock, `s` seconds after its start.
SteadyTime At(int s) { return SteadyTime{} + std::chrono::seconds(s); }

class ParkedSetTest : public ::testing::Test {
 protected:
  Conn* NewConn(int fd) {
    conns_.push_back(std::make_unique<Conn>(WireLimits{}));
    conns_.back()->fd = fd;
    return conns_.back().get();
  }

  int wakes_ = 0;
  // Room for 2000 bytes and two places of 1000.
  RequestBudget budget_{4000, 1000, [this] { ++wakes_; }};
  ParkedSet parked_{budget_};
  std::vector<std::unique_ptr<Conn>> conns_;
};

TEST_F(ParkedSetTest, ArmedAreThoseWaitingForTheirPeerAlone) {
  Conn* reading = NewConn(10);
  Conn* writing = NewConn(11);
  Conn* held = NewConn(12);
  EXPECT_FALSE(parked_.Add(reading, At(5), Wait::kRead, Hold::kNone));
  EXPECT_FALSE(parked_.Add(writing, At(6), Wait::kWrite, Hold::kNone));
  EXPECT_TRUE(parked_.Add(held, At(7), Wait::kRead, Hold::kPlace));  // a place is free
  ASSERT_NE(parked_.Armed(10), nullptr);
  EXPECT_EQ(parked_.Armed(10)->conn, reading);
  EXPECT_EQ(parked_.Armed(10)->deadline, At(5));
  EXPECT_EQ(parked_.Armed(11)->wait, Wait::kWrite);
  EXPECT_EQ(parked_.Armed(12), nullptr);
  EXPECT_EQ(parked_.Armed(13), nullptr);
  EXPECT_EQ(parked_.Take(11), writing);
  EXPECT_EQ(parked_.Armed(11), nullptr);
  EXPECT_EQ(parked_.Earliest(), At(5));
}

TEST_F(ParkedSetTest, LateOnesInTheOrderOfTheirDeadlines) {
  EXPECT_EQ(parked_.Earliest(), SteadyTime::max());
  Conn* a = NewConn(1);
  Conn* b = NewConn(2);
  Conn* c = NewConn(3);
  parked_.Add(a, At(30), Wait::kRead, Hold::kNone);
  parked_.Add(b, At(10), Wait::kDrain, Hold::kNone);
  parked_.Add(c, At(20), Wait::kRead, Hold::kRoom);
  EXPECT_EQ(parked_.Earliest(), At(10));
  EXPECT_EQ(parked_.TakeLate(At(9)), std::vector<Conn*>{});
  EXPECT_EQ(parked_.TakeLate(At(20)), (std::vector<Conn*>{b, c}));
  EXPECT_EQ(parked_.Earliest(), At(30));
  EXPECT_EQ(parked_.TakeAll(), std::vector<Conn*>{a});
  EXPECT_EQ(parked_.Earliest(), SteadyTime::max());
  EXPECT_EQ(parked_.Armed(1), nullptr);
}

TEST_F(ParkedSetTest, HeldOnesGoOnInTheOrderTheyWaitedAsFarAsThereIsWhatTheyWaitFor) {
  // Both places taken, the room used up.
  Conn* big1 = NewConn(1);
  Conn* big2 = NewConn(2);
  Conn* small = NewConn(3);
  ASSERT_TRUE(budget_.TakeLargePlace(big1));
  ASSERT_TRUE(budget_.TakeLargePlace(big2));
  small->in = std::string(2500, 's');
  budget_.Recharge(small);
  Conn* p1 = NewConn(10);
  Conn* p2 = NewConn(11);
  Conn* p3 = NewConn(12);
  Conn* r1 = NewConn(20);
  Conn* r2 = NewConn(21);
  EXPECT_FALSE(parked_.Add(p1, At(5), Wait::kRead, Hold::kPlace));
  EXPECT_FALSE(parked_.Add(p2, At(5), Wait::kRead, Hold::kPlace));
  EXPECT_FALSE(parked_.Add(p3, At(5), Wait::kRead, Hold::kPlace));
  EXPECT_FALSE(parked_.Add(r1, At(5), Wait::kRead, Hold::kRoom));
  EXPECT_FALSE(parked_.Add(r2, At(5), Wait::kRead, Hold::kRoom));
  std::vector<std::pair<Conn*, Wait>> ready;
  parked_.TakeReleased(&ready);
  EXPECT_TRUE(ready.empty());

  budget_.GiveLargePlace(big1);  // one place: the first who waited for it
  EXPECT_EQ(wakes_, 1);
  parked_.Take(11);  // gone meanwhile (closed by its deadline)
  parked_.TakeReleased(&ready);
  EXPECT_EQ(ready, (std::vector<std::pair<Conn*, Wait>>{{p1, Wait::kRead}}));
  ready.clear();
  budget_.GiveLargePlace(big2);
  parked_.TakeReleased(&ready);
  EXPECT_EQ(ready, (std::vector<std::pair<Conn*, Wait>>{{p3, Wait::kRead}}));
  EXPECT_EQ(wakes_, 2);

  ready.clear();
  small->in.clear();
  budget_.Recharge(small);  // room: every one held for it
  EXPECT_EQ(wakes_, 3);
  parked_.TakeReleased(&ready);
  EXPECT_EQ(ready, (std::vector<std::pair<Conn*, Wait>>{{r1, Wait::kRead}, {r2, Wait::kRead}}));
  // Taken out, they are no longer counted as waiting: nobody is woken.
  small->in = std::string(10, 's');
  budget_.Recharge(small);
  small->in.clear();
  budget_.Recharge(small);
  EXPECT_EQ(wakes_, 3);
  EXPECT_EQ(parked_.Earliest(), SteadyTime::max());
}

}  // namespace
}  // namespace agent::http
