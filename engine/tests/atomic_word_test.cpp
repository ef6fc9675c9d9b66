// test-label: threaded
// The atomic view of plain words: each operation's result and effect for
// every kind of word the engine shares, and the operations racing on words
// of a plain record (the thread sanitizer checks their ordering).
#include "engine/atomic_word.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <thread>
#include <type_traits>
#include <vector>

namespace {

template <class T>
void check_plain_operations(T a, T b, T c) {
    SCOPED_TRACE(sizeof(T));
    T word = a;
    atomic_word<T> w(word);
    EXPECT_EQ(a, w.load());
    EXPECT_EQ(a, w.load(std::memory_order_acquire));
    w.store(b, std::memory_order_release);
    EXPECT_EQ(b, word);
    EXPECT_EQ(b, w.exchange(c));
    EXPECT_EQ(c, word);

    // A failed exchange leaves the word and reports what it holds.
    T expected = a;
    EXPECT_FALSE(w.compare_exchange_strong(expected, b));
    EXPECT_EQ(c, expected);
    EXPECT_EQ(c, word);
    EXPECT_TRUE(w.compare_exchange_strong(expected, b, std::memory_order_acq_rel));
    EXPECT_EQ(b, word);
    expected = b;
    EXPECT_TRUE(w.compare_exchange_strong(expected, a, std::memory_order_acquire, std::memory_order_relaxed));
    EXPECT_EQ(a, word);
    expected = a;
    while (!w.compare_exchange_weak(expected, c, std::memory_order_relaxed)) {
        ASSERT_EQ(a, expected);  // a weak exchange may fail only spuriously here
    }
    EXPECT_EQ(c, word);
}

template <class T>
void check_integer_operations() {
    SCOPED_TRACE(sizeof(T));
    T word = 0x0c;
    atomic_word w(word);  // deduced from the word
    static_assert(std::is_same_v<decltype(w), atomic_word<T>>);
    EXPECT_EQ(T(0x0c), w.fetch_add(T(4)));
    EXPECT_EQ(T(0x10), word);
    EXPECT_EQ(T(0x10), w.fetch_sub(T(1), std::memory_order_relaxed));
    EXPECT_EQ(T(0x0f), w.fetch_or(T(0x30), std::memory_order_acq_rel));
    EXPECT_EQ(T(0x3f), w.fetch_and(T(0x21)));
    EXPECT_EQ(T(0x21), word);
    // Unsigned words wrap, as std::atomic's do.
    if (std::is_unsigned_v<T>) {
        word = 0;
        EXPECT_EQ(T(0), w.fetch_sub(T(1)));
        EXPECT_EQ(T(~T(0)), word);
    }
}

}  // namespace

TEST(AtomicWordTest, EveryKindOfWord) {
    check_plain_operations<uint8_t>(1, 2, 0x80);
    check_plain_operations<uint16_t>(1, 0x8000, 3);
    check_plain_operations<int32_t>(-1, 7, INT32_MIN);
    check_plain_operations<uint32_t>(5, 0xffffffffu, 6);
    check_plain_operations<uint64_t>(1, 1ull << 63, 42);
    check_plain_operations<float>(0.5f, -3.25f, 1e30f);
    int x = 0, y = 0, z = 0;
    check_plain_operations<int*>(&x, &y, &z);
    check_plain_operations<int*>(nullptr, &x, &y);

    check_integer_operations<uint8_t>();
    check_integer_operations<uint16_t>();
    check_integer_operations<int32_t>();
    check_integer_operations<uint32_t>();
    check_integer_operations<uint64_t>();
}

TEST(AtomicWordTest, ViewsOfOneWordAgree) {
    // Views are made where needed; any number see the same word.
    uint32_t word = 1;
    atomic_word<uint32_t>(word).store(9);
    EXPECT_EQ(9u, atomic_word<uint32_t>(word).load());
    const atomic_word<uint32_t> a(word), b(word);
    a.fetch_add(1);
    EXPECT_EQ(10u, b.load());
}

TEST(AtomicWordTest, ConcurrentUpdatesOfAPlainRecord) {
    struct record_s {
        uint32_t count;
        uint8_t flags;
        float lowest;
        int32_t lock;
        uint64_t guarded;  // written under the lock only
        int* published;
    };
    record_s r = {0, 0, 1e9f, 0, 0, nullptr};
    const int threads = 4, rounds = 2000;
    int value = 17;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                atomic_word(r.count).fetch_add(1, std::memory_order_relaxed);
                // A lowest bound, lowered only: the graph search's shared bound.
                float mine = (float)(t * rounds + i);
                atomic_word bound(r.lowest);
                float seen = bound.load(std::memory_order_acquire);
                while (mine < seen && !bound.compare_exchange_strong(seen, mine, std::memory_order_acq_rel)) {
                }
                // A spin lock over plain data, as the instance table takes it.
                atomic_word lock(r.lock);
                while (lock.exchange(1, std::memory_order_acquire) != 0) {
                }
                r.guarded++;
                lock.store(0, std::memory_order_release);
            }
            atomic_word(r.flags).fetch_or((uint8_t)(1u << t), std::memory_order_acq_rel);
            if (t == 0) atomic_word(r.published).store(&value, std::memory_order_release);
        });
    }
    // A reader that finds the pointer published sees what it points to.
    int* seen = nullptr;
    while (!(seen = atomic_word(r.published).load(std::memory_order_acquire))) std::this_thread::yield();
    EXPECT_EQ(17, *seen);
    for (auto& th : pool) th.join();
    EXPECT_EQ((uint32_t)(threads * rounds), r.count);
    EXPECT_EQ(0x0f, r.flags);
    EXPECT_EQ(0.0f, r.lowest);
    EXPECT_EQ((uint64_t)(threads * rounds), r.guarded);
    atomic_word(r.flags).fetch_and((uint8_t)~2u);
    EXPECT_EQ(0x0d, r.flags);
}
