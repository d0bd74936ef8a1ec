#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/channel.hpp"

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  util::Channel<int> ch;
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.send(2));
  ch.close();
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, StopTokenReleasesBlockedReceiver) {
  util::Channel<int> ch;
  std::stop_source src;
  std::optional<int> got = 42;
  std::thread t([&] { got = ch.recv(src.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  src.request_stop();
  t.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(ch.closed());
}

TEST(Channel, BoundedSendWaitsForRoom) {
  util::Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  EXPECT_FALSE(ch.try_send(2));
  std::thread t([&] { EXPECT_TRUE(ch.send(2)); });
  EXPECT_EQ(ch.recv(), 1);
  t.join();
  EXPECT_EQ(ch.recv(), 2);
}

TEST(Channel, TakesWhatWaitsAtOnceWithinABudgetAndWakesASenderWaitingForRoom) {
  util::Channel<std::string> ch(0, 8);
  ASSERT_TRUE(ch.send("aaaa"));
  ASSERT_TRUE(ch.send("bbbb"));
  std::atomic<bool> sent{false};
  std::thread t([&] { sent = ch.send("cc"); });  // the channel holds 8 bytes: waits for room
  std::vector<std::string> got;
  // The budget stops the take once reached, but the first item always comes.
  EXPECT_EQ(ch.try_recv_all(got, 3), 1u);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.try_recv_all(got), 2u);
  EXPECT_EQ(got, (std::vector<std::string>{"aaaa", "bbbb", "cc"}));
  EXPECT_EQ(ch.try_recv_all(got), 0u);
  ch.close();
  EXPECT_EQ(ch.recv(), std::nullopt);
}
