#include "server/qxTimerQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qx;

TEST(TimerQueue, DueActionsComeEarliestFirst_TiesInTheOrderAdded) {
  TqxTimerQueue Queue;
  std::string Ran;
  const auto Mark = [&Ran](char AName) { return [&Ran, AName] { Ran += AName; }; };
  EXPECT_FALSE(Queue.NextDue());
  EXPECT_TRUE(Queue.Add(200, Mark('c')));   // the first is the earliest
  EXPECT_TRUE(Queue.Add(100, Mark('a')));   // earlier
  EXPECT_FALSE(Queue.Add(100, Mark('b')));  // a tie is not earlier
  EXPECT_FALSE(Queue.Add(300, Mark('d')));
  EXPECT_EQ(Queue.NextDue(), 100u);

  EXPECT_TRUE(Queue.TakeDue(99).empty());
  for (auto& Action : Queue.TakeDue(200)) Action();  // due at the very time counts
  EXPECT_EQ(Ran, "abc");
  EXPECT_EQ(Queue.Count(), 1u);
  EXPECT_EQ(Queue.NextDue(), 300u);
  Queue.Clear();
  EXPECT_EQ(Queue.Count(), 0u);
  EXPECT_FALSE(Queue.NextDue());
}

TEST(TimerQueue, Now_IsMonotonic) {
  const uint64_t First = TqxTimerQueue::Now();
  EXPECT_GT(First, 0u);
  EXPECT_GE(TqxTimerQueue::Now(), First);
}
