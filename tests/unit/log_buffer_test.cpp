/*
 * Checks LogBuffer as a store of the most recent texts. Each push keeps the text unchanged and
 * adds one line feed, and once 100 entries are held each new push evicts the oldest. snapshot
 * returns the entries oldest first, and joined puts one more line feed between them. Empty texts
 * count like any other entry, and concurrent pushes each land as one whole entry.
 */
#include "service/hub/log_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace service::hub {
namespace {

TEST(LogBuffer, KeepsTheLastHundredEntriesOldestFirst) {
  LogBuffer log;
  for (int i = 1; i <= 100; ++i) log.push(std::to_string(i));
  auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front(), "1\n");
  EXPECT_EQ(entries.back(), "100\n");

  log.push("101");
  entries = log.snapshot();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front(), "2\n");
  EXPECT_EQ(entries.back(), "101\n");

  // Wrapping many times keeps the order.
  for (int i = 102; i <= 1000; ++i) log.push(std::to_string(i));
  entries = log.snapshot();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // After 1000 pushes, the 100 entries kept are 901 to 1000, in that order.
    EXPECT_EQ(entries[i], std::to_string(901 + i) + "\n");
  }
}

TEST(LogBuffer, StoresTextsUnchangedPlusOneLineFeed) {
  LogBuffer log;
  log.push("");
  log.push("two\nlines");
  log.push("  spaced \r");
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"\n", "two\nlines\n", "  spaced \r\n"}));
}

TEST(LogBuffer, EmptyTextCountsAndEvictsLikeAnyOther) {
  LogBuffer log;
  for (int i = 0; i < 100; ++i) log.push("x" + std::to_string(i));
  log.push("");
  auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front(), "x1\n");
  EXPECT_EQ(entries.back(), "\n");
}

TEST(LogBuffer, JoinedBodyPutsOneLineFeedBetweenEntries) {
  LogBuffer log;
  EXPECT_EQ(log.joined(), "");
  log.push("a");
  EXPECT_EQ(log.joined(), "a\n");
  log.push("b");
  EXPECT_EQ(log.joined(), "a\n\nb\n");  // 61 0A 0A 62 0A
}

TEST(LogBuffer, ConcurrentPushesEachMakeOneWholeEntry) {
  LogBuffer log;
  constexpr int THREADS = 4;
  constexpr int PUSHES = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < PUSHES; ++i) log.push(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), LOG_CAPACITY);
  for (const auto& entry : entries) {
    ASSERT_EQ(entry.size(), 51u);
    // The first character that differs from the entry's own letter is at index 50, the line feed,
    // so no entry mixes the texts of two threads.
    EXPECT_EQ(entry.find_first_not_of(entry[0]), 50u) << entry;
  }
}

}  // namespace
}  // namespace service::hub
