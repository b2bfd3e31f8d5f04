/*
 * Exercises the list handle API through GoogleTest: adds and removals at both ends, empty lists,
 * finished and null handles, and concurrent producers and consumers. Each fixture test opens the
 * logs in a temporary directory in SetUp, so the list's diagnostic messages can be read back as
 * UTF-16LE text and counted, and TearDown closes them. Items are heap ints. Those a removal hands
 * back are freed in take; those the list releases itself go through free_int, whose counter shows
 * which path an item took.
 */
#include "service/core/list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/core/log.h"
#include "tests/test_util.h"

namespace {

// Reset to 0 in SetUp and raised only by free_int, so items freed in take never count.
std::atomic<int> g_items_freed {0};

// Given to list_init as the item callback; FiniFreesRemainingItems shows list_fini calling it once
// per node still held.
void free_int(void* item)
{
    delete static_cast<int*>(item);
    g_items_freed++;
}

// Takes an item back from the list and frees it; -1 when there was none.
int take(void* item)
{
    // A removal returns null when nothing was there; every value these tests store is zero or
    // positive, so -1 never looks like an item.
    if (item == nullptr)
        return -1;
    int v = *static_cast<int*>(item);
    delete static_cast<int*>(item);
    return v;
}

class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_items_freed = 0;
        ASSERT_EQ(
            log_int(dir_.file("zirk.log").c_str(), dir_.file("zirk.log1").c_str(),
                dir_.file("logging_events.log").c_str(), dir_.file("logging_events.log1").c_str()),
            0);
    }
    void TearDown() override { log_close(); }

    std::string log_text() const { return read_utf16le_file(dir_.file("zirk.log")); }

    temp_dir dir_;
};

struct order_case {
    const char* name;
    const char* adds;  // one letter per item 1, 2, 3...: h = add at head, t = at tail
    const char* removes;  // h = remove head, t = remove tail
    std::vector<int> expected;
};

// Items are numbered 1, 2, 3 in add order. For "thth" the list grows [1], [2,1], [2,1,3],
// [4,2,1,3], giving 4, 2, 1, 3 from the head and 3, 1, 2, 4 from the tail.
const order_case kOrderCases[] = {
    {"head_head_tail_removal", "hh", "tt", {1, 2}},
    {"head_head_head_removal", "hh", "hh", {2, 1}},
    {"tail_tail_head_removal", "tt", "hh", {1, 2}},
    {"tail_tail_tail_removal", "tt", "tt", {2, 1}},
    {"mixed_adds_head_removal", "thth", "hhhh", {4, 2, 1, 3}},
    {"mixed_adds_tail_removal", "thth", "tttt", {3, 1, 2, 4}},
    {"alternating_removal", "ttttt", "hthth", {1, 5, 2, 4, 3}},
    {"single_item_from_tail", "h", "t", {1}},
};

TEST_F(ListTest, OrderOfAddsAndRemovals)
{
    for (const order_case& c : kOrderCases) {
        SCOPED_TRACE(c.name);
        list_handle* list = list_init(free_int);
        ASSERT_NE(list, nullptr);
        int n = 0;
        for (const char* a = c.adds; *a; a++) {
            int* item = new int(++n);
            ASSERT_EQ(*a == 'h' ? list_add_head(list, item) : list_add_tail(list, item), 0);
        }
        // list_is_emptylist answers 0 for a list holding items and 1 for an empty one.
        EXPECT_EQ(list_is_emptylist(list), 0);
        std::vector<int> got;
        for (const char* r = c.removes; *r; r++)
            got.push_back(take(*r == 'h' ? list_remove_head(list) : list_remove_tail(list)));
        EXPECT_EQ(got, c.expected);
        // Emptied through either end, the list must be reusable from both.
        EXPECT_EQ(list_is_emptylist(list), 1);
        // Both ends must yield null and then accept an item at either end; this fails if emptying
        // through one end left the other end's link pointing at a removed node.
        EXPECT_EQ(list_remove_head(list), nullptr);
        EXPECT_EQ(list_remove_tail(list), nullptr);
        ASSERT_EQ(list_add_tail(list, new int(7)), 0);
        EXPECT_EQ(take(list_remove_head(list)), 7);
        ASSERT_EQ(list_add_head(list, new int(8)), 0);
        EXPECT_EQ(take(list_remove_tail(list)), 8);
        list_fini(list);
    }
    // Every item was taken back and freed in take, and list_fini found only empty lists, so the
    // callback never ran.
    EXPECT_EQ(g_items_freed, 0);
}

TEST_F(ListTest, EmptyRemovalReturnsNothingAndSaysSo)
{
    list_handle* list = list_init(free_int);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list_remove_head(list), nullptr);
    EXPECT_EQ(list_remove_tail(list), nullptr);
    EXPECT_EQ(list_is_emptylist(list), 1);
    list_fini(list);

    std::string log = log_text();
    EXPECT_EQ(count_of(log, "list_remove_head: list is Empty\n"), 1u);
    EXPECT_EQ(count_of(log, "list_remove_tail: list is Empty\n"), 1u);
    EXPECT_EQ(count_of(log, "list_is_emptylist: list is Empty\n"), 1u);
    EXPECT_EQ(count_of(log, "invalid list handle"), 0u);
}

TEST_F(ListTest, FiniFreesRemainingItems)
{
    list_handle* list = list_init(free_int);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(list_add_tail(list, new int(i)), 0);
    // Items 0, 1 and 2 go in and 0 comes off the head, so list_fini frees 1 and 2: two frees and
    // two node messages, plus one handle message.
    EXPECT_EQ(take(list_remove_head(list)), 0);
    list_fini(list);

    EXPECT_EQ(g_items_freed, 2);
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "list_fini: list node freed\n"), 2u);
    EXPECT_EQ(count_of(log, "list_fini: list handle freed\n"), 1u);
}

// A finished handle must be refused without touching the freed memory (the
// sanitizer build catches any read) and without taking or freeing items.
TEST_F(ListTest, FinishedOrNullHandleIsRefused)
{
    list_handle* list = list_init(free_int);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list_add_tail(list, new int(1)), 0);
    list_fini(list);
    ASSERT_EQ(g_items_freed, 1);

    for (list_handle* bad : {list, static_cast<list_handle*>(nullptr)}) {
        // A local int will do because every call must refuse it; the unchanged free count below
        // shows no callback touched it.
        int item = 5;
        EXPECT_EQ(list_add_head(bad, &item), -1);
        EXPECT_EQ(list_add_tail(bad, &item), -1);
        EXPECT_EQ(list_remove_head(bad), nullptr);
        EXPECT_EQ(list_remove_tail(bad), nullptr);
        // An invalid handle answers 0 here, not 1, so it never reads as an empty list.
        EXPECT_EQ(list_is_emptylist(bad), 0);
        list_fini(bad);
    }
    EXPECT_EQ(g_items_freed, 1);

    std::string log = log_text();
    // Each message appears twice, once for the finished handle and once for null, while only the
    // first list_fini logs freeing a handle.
    for (const char* msg : {"list_add_head: invalid list handle\n",
             "list_add_tail: invalid list handle\n", "list_remove_head: invalid list handle\n",
             "list_remove_tail: invalid list handle\n", "list_is_emptylist: invalid list handle\n"})
        EXPECT_EQ(count_of(log, msg), 2u) << msg;
    EXPECT_EQ(count_of(log, "list_fini: list handle freed\n"), 1u);

    EXPECT_EQ(list_init(nullptr), nullptr);
}

// Producers and consumers on both ends at once: every item comes out exactly
// once and the links survive the contention.
TEST(ListConcurrency, EveryItemComesOutOnce)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    constexpr int kTotal = kProducers * kPerProducer;
    list_handle* list = list_init(free_int);
    ASSERT_NE(list, nullptr);

    // One counter per value p * kPerProducer + i, from 0 to 19999; a count other than 1 means a
    // lost or duplicated item.
    std::vector<std::atomic<int>> seen(kTotal);
    std::atomic<int> taken {0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([list, p] {
            for (int i = 0; i < kPerProducer; i++) {
                int* item = new int(p * kPerProducer + i);
                // Odd i add at the head and even i at the tail, while odd consumers take from the
                // head and even ones from the tail, so both ends see adds and removals at once.
                if ((i & 1 ? list_add_head(list, item) : list_add_tail(list, item)) != 0)
                    delete item;
            }
        });
        threads.emplace_back([list, p, &seen, &taken] {
            // All consumers stop once the shared count reaches kTotal; when the list is briefly
            // empty they yield and retry.
            while (taken.load() < kTotal) {
                void* item = p & 1 ? list_remove_head(list) : list_remove_tail(list);
                if (item == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                seen[*static_cast<int*>(item)]++;
                delete static_cast<int*>(item);
                taken++;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(list_is_emptylist(list), 1);
    int wrong = 0;
    for (auto& s : seen)
        wrong += s.load() != 1;
    EXPECT_EQ(wrong, 0);
    list_fini(list);
}

}  // namespace
