/*
 * Exercises sortedlist_c, a doubly linked list kept in ascending float order, whose links come
 * either from the caller or from a pool. Typically a test builds a list without a pool, adds links
 * it owns, and compares the returned data pointers and link addresses with the expected ones.
 * check_list is the shared structural check, run after steps that change the list, while
 * drain_front empties a list into a vector. The list stores pointers to the caller's links, not
 * copies, so a link has to stay in place for as long as it is a member.
 */
#include "storage/sortedlist.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stddef.h>

#include <vector>

#include "logcap_fixture.h"
#include "runtime/allocpool.h"
#include "runtime/random.h"
#include "storage/blockpool.h"

namespace {

// A candidate as the graph search lays it out: 44 bytes, link 12 bytes in.
struct elem_s {
    uint32_t id;
    float dist;
    int16_t hops;
    uint16_t zero;
    linklist_link_s link;
};
// The four leading fields take 4 + 4 + 2 + 2 = 12 bytes and the link 32, which makes 44. This
// needs a link type with at most 4-byte alignment: with 8, the link would move to offset 16 and
// the element would grow to 48.
static_assert(sizeof(elem_s) == 44, "candidate element is 44 bytes");
static_assert(offsetof(elem_s, link) == 12, "link is 12 bytes in");

// Checks the links against each other: ascending values (NaN last), prev
// mirrors next, and the count matches size.
void check_list(const sortedlist_c& l) {
    // A failed ASSERT returns from this helper alone, and the calling test goes on with its next
    // statement. With a null head, the checks pass only if tail is null and size is 0.
    const linklist_t& ls = l.list;
    int n = 0;
    linklist_link_s* prev = nullptr;
    for (linklist_link_s* x = ls.head; x != nullptr; x = x->next) {
        ASSERT_EQ(x->prev, prev) << "at " << n;
        if (prev != nullptr) {
            // Comparisons with NaN are false, so NaN needs its own rule. A NaN that follows a
            // number matches neither branch and is accepted as the start of the NaN tail; from
            // there on a number is an error.
            if (isnan(prev->value)) {
                ASSERT_TRUE(isnan(x->value)) << "number after NaN at " << n;
            } else if (!isnan(x->value)) {
                ASSERT_LE(prev->value, x->value) << "at " << n;
            }
        }
        prev = x;
        n++;
    }
    ASSERT_EQ(ls.tail, prev);
    ASSERT_EQ(n, l.size());
}

// Removes links from the head until front returns null. Since front returns the link's data
// pointer, a link whose data is null would end the loop early, so callers set data first.
std::vector<void*> drain_front(sortedlist_c& l) {
    std::vector<void*> out;
    while (void* d = l.front()) out.push_back(d);
    return out;
}

// Counts callback calls. The count carries over between walks, so a test sets it to 0 before each
// one.
int g_calls;
int stop_on_second(void*) { return ++g_calls == 2 ? -1 : 0; }

}  // namespace

TEST(SortedList, AscendingFrontAndBack) {
    linklist_link_s links[3] = {};
    int d[3];
    sortedlist_c l(0, nullptr, nullptr);
    const float values[] = {3, 1, 2};
    for (int i = 0; i < 3; i++) {
        links[i].data = &d[i];
        EXPECT_EQ(l.add(&links[i], values[i]), 0);
    }
    check_list(l);
    EXPECT_EQ(l.peek_front(), &d[1]);
    EXPECT_EQ(l.peek_back(), &d[0]);
    // get_head gives the link itself, whereas the peek and removal calls give the data pointer
    // stored in it.
    EXPECT_EQ(l.get_head(), &links[1]);
    EXPECT_EQ(drain_front(l), (std::vector<void*>{&d[1], &d[2], &d[0]}));
    EXPECT_EQ(l.list.front_count, 3u);
    EXPECT_EQ(l.front(), nullptr);
    EXPECT_EQ(l.back(), nullptr);
    EXPECT_EQ(l.peek_front(), nullptr);
    EXPECT_EQ(l.peek_back(), nullptr);

    // The drained links go straight back in with their data pointers unchanged, which shows that a
    // removed link can be added again.
    for (int i = 0; i < 3; i++) l.add(&links[i], values[i]);
    EXPECT_EQ(l.back(), &d[0]);
    EXPECT_EQ(l.back(), &d[2]);
    EXPECT_EQ(l.back(), &d[1]);
    // The counter is unsigned and wraps below zero: three removals from the back leave 2^32 - 3,
    // or 4294967293.
    EXPECT_EQ(l.list.back_count, (uint32_t)-3);
    EXPECT_EQ(l.list.head, nullptr);
    EXPECT_EQ(l.list.tail, nullptr);
    EXPECT_EQ(links[1].next, nullptr);
    EXPECT_EQ(links[1].prev, nullptr);
}

// A new link goes in front of the links equal to it. Adding 2 to 1, 2, 2, 2, 5 puts it at position
// 1, ahead of all three older twos, and 8.5 among 1 to 9 lands at position 8, between 8 and 9.
TEST(SortedList, NewestFirstAmongEquals) {
    struct {
        const char* what;
        std::vector<float> existing;
        float value;
        int position;  // where the new link lands
    } cases[] = {
        {"middle duplicate", {1, 2, 3}, 2, 1},
        {"head duplicate", {1, 2}, 1, 0},
        {"tail duplicate", {1, 2, 3}, 3, 2},
        {"run of duplicates", {1, 2, 2, 2, 5}, 2, 1},
        {"all equal", {4, 4, 4}, 4, 0},
        {"near tail", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 8.5f, 8},
    };
    for (auto& c : cases) {
        // Sized once with one spare entry for the added link. Growing the vector later would move
        // the links while the list still points at them.
        std::vector<linklist_link_s> links(c.existing.size() + 1);
        sortedlist_c l(0, nullptr, nullptr);
        for (size_t i = 0; i < c.existing.size(); i++) {
            links[i].data = &links[i];
            l.add(&links[i], c.existing[i]);
        }
        linklist_link_s& added = links.back();
        added.data = &added;
        // A nonzero value put here beforehand makes it visible that add clears the flag.
        added.flag = 77;
        l.add(&added, c.value);
        EXPECT_EQ(added.flag, 0u) << c.what;
        check_list(l);
        int pos = 0;
        for (linklist_link_s* x = l.get_head(); x != &added; x = x->next) pos++;
        EXPECT_EQ(pos, c.position) << c.what;
    }
}

// Appending in ascending order builds the list at its tail, equal values in
// the order they came; the list then behaves as any other.
TEST(SortedList, AppendBuildsInOrder) {
    const float values[] = {1, 2, 2, 5};
    linklist_link_s links[5] = {};
    sortedlist_c l(0, nullptr, nullptr);
    for (int i = 0; i < 4; i++) {
        links[i].data = &links[i];
        links[i].flag = 9;
        // Unlike add, which puts a new link before its equals, append leaves links[1] ahead of
        // links[2] although both hold 2.
        linklist_append(&l.list, &links[i], values[i]);
        EXPECT_EQ(links[i].flag, 0u);
    }
    check_list(l);
    EXPECT_EQ(l.get_head(), &links[0]);
    EXPECT_EQ(links[1].next, &links[2]);
    links[4].data = &links[4];
    // The value 3 belongs between the second 2 and the 5, so links[4] comes out fourth, before
    // links[3].
    l.add(&links[4], 3);
    check_list(l);
    EXPECT_EQ(drain_front(l), (std::vector<void*>{&links[0], &links[1], &links[2], &links[4], &links[3]}));
}

TEST(SortedList, MatchesReferenceUnderRandomWorkload) {
    // Values from a small set give many ties; runs of nearby values exercise
    // the hint; removals from both ends and trims keep the hint honest.
    random_init(11);
    const int n = 4000;
    std::vector<linklist_link_s> links(n);
    struct ref_s {
        float value;
        int seq;
        linklist_link_s* link;
    };
    std::vector<ref_s> ref;  // ascending value, newest first among equals
    sortedlist_c l(0, nullptr, nullptr);
    int next = 0, stamp = 0;
    for (int step = 0; step < 20000; step++) {
        uint32_t op = random32_max(9);
        if (op < 6 && next < n) {
            // Quarter steps are exact in a float, so equal draws compare equal; a draw of 7 gives
            // 1.75.
            float v = (float)random32_max(200) / 4.0f;
            // Copying a value already in the list forces a tie. The empty check comes first
            // because size() - 1 would wrap around at zero.
            if (op == 5 && !ref.empty()) v = ref[random32_max((uint32_t)ref.size() - 1)].value;
            linklist_link_s* link = &links[next++];
            link->data = link;
            l.add(link, v);
            ref_s r{v, stamp++, link};
            // Stops at the first entry not less than v, which puts the new one before its equals.
            // With 1, 2, 2, 5 and v = 2, the new entry goes in at index 1.
            size_t at = 0;
            while (at < ref.size() && ref[at].value < v) at++;
            ref.insert(ref.begin() + (long)at, r);
        } else if (op == 6 && !ref.empty()) {
            ASSERT_EQ(l.front(), ref.front().link);
            ref.erase(ref.begin());
        } else if (op == 7 && !ref.empty()) {
            ASSERT_EQ(l.back(), ref.back().link);
            ref.pop_back();
        } else if (op == 8) {
            // The count can exceed the current size, a case in which trim has to leave the list
            // alone.
            int keep = (int)random32_max((uint32_t)ref.size() + 2);
            l.trim(keep);
            if ((size_t)keep < ref.size()) ref.resize((size_t)keep);
        } else if (next >= n) {
            // Reached once the links run out, for instance by an add operation with next == n. The
            // reset has to precede the reuse of links from index 0, or a link still in the list
            // would be added a second time.
            l.reset();
            ref.clear();
            next = 0;
        }
        ASSERT_EQ(l.size(), (int)ref.size());
        // The sizes are compared at each step, but the full walk costs time in proportion to the
        // list length, so it runs on steps 0, 97, 194 and so on.
        if (step % 97 == 0) {
            check_list(l);
            size_t i = 0;
            for (linklist_link_s* x = l.get_head(); x != nullptr; x = x->next, i++) ASSERT_EQ(x, ref[i].link);
        }
    }
}

TEST(SortedList, HintClearedWhenItsLinkLeaves) {
    // The removed link is then put into another list with a nearby value; a
    // stale hint would make the next middle insert walk that other list.
    enum { BY_BACK, BY_FRONT, BY_TRIM };
    for (int how : {BY_BACK, BY_FRONT, BY_TRIM}) {
        linklist_link_s a{}, b{}, mid{}, h{}, t{}, x{}, other{};
        sortedlist_c l(0, nullptr, nullptr);
        l.add(&a, 1);
        l.add(&b, 10);
        l.add(&mid, 5);
        ASSERT_EQ(l.list.hint, &mid);
        if (how == BY_BACK) {
            l.back();
            // Removing b must leave the hint alone, because mid is still in the list. The second
            // removal takes mid out and has to clear it.
            EXPECT_EQ(l.list.hint, &mid);
            l.back();
        } else if (how == BY_FRONT) {
            l.front();
            l.front();
        } else {
            l.back();
            l.trim(1);
        }
        EXPECT_EQ(l.list.hint, nullptr) << how;
        ASSERT_EQ(l.size(), 1);

        sortedlist_c elsewhere(0, nullptr, nullptr);
        elsewhere.add(&other, -100);
        elsewhere.add(&mid, 5.5f);
        l.add(&h, 0);
        l.add(&t, 20);
        // The value 5.4 is close to the 5.5 that mid now has in the other list, so a stale hint
        // would be a tempting start. The right result is 0, 1, 5.4, 20, or 0, 5.4, 10, 20 when the
        // front was removed.
        l.add(&x, 5.4f);
        check_list(l);
        check_list(elsewhere);
        EXPECT_EQ(l.size(), 4) << how;
        EXPECT_EQ(elsewhere.size(), 2) << how;
    }
}

TEST(SortedList, TrimCounts) {
    struct {
        int n;
        // Negative counts act like 0, and counts of 5 or more leave all five links. For a count of
        // 2 the lowest values survive: 1 in links[3] and 2 in links[1].
        int left;
    } cases[] = {{2, 2}, {0, 0}, {-1, 0}, {-1000, 0}, {5, 5}, {6, 5}, {1000000, 5}};
    for (auto& c : cases) {
        linklist_link_s links[5] = {};
        sortedlist_c l(0, nullptr, nullptr);
        const float v[] = {4, 2, 5, 1, 3};
        for (int i = 0; i < 5; i++) {
            links[i].data = &links[i];
            l.add(&links[i], v[i]);
        }
        l.trim(c.n);
        EXPECT_EQ(l.size(), c.left) << c.n;
        check_list(l);
        if (c.left == 2) {
            EXPECT_EQ(l.front(), &links[3]);
            EXPECT_EQ(l.front(), &links[1]);
        }
    }
}

TEST(SortedList, NaNSortsLast) {
    const float nan = NAN;
    const float values[] = {3, nan, 1, nan, 2, 0.5f, nan, 2.5f, -1};
    std::vector<linklist_link_s> links(sizeof values / sizeof values[0]);
    sortedlist_c l(0, nullptr, nullptr);
    for (size_t i = 0; i < links.size(); i++) {
        links[i].data = &links[i];
        l.add(&links[i], values[i]);
        check_list(l);
    }
    // A list that starts with NaN still sorts the numbers that follow.
    linklist_link_s first{}, second{}, third{};
    sortedlist_c m(0, nullptr, nullptr);
    m.add(&first, nan);
    m.add(&second, 4);
    m.add(&third, 3);
    check_list(m);
    EXPECT_EQ(m.get_head(), &third);

    std::vector<float> out;
    while (l.size() > 0) {
        // front returns only the data pointer, so the value is read through the head link before
        // that link is removed.
        linklist_link_s* h = l.get_head();
        out.push_back(h->value);
        l.front();
    }
    const float numbers[] = {-1, 0.5f, 1, 2, 2.5f, 3};
    for (int i = 0; i < 6; i++) EXPECT_EQ(out[(size_t)i], numbers[i]);
    for (size_t i = 6; i < out.size(); i++) EXPECT_TRUE(isnan(out[i]));
}

TEST(SortedList, IterateStopsOnNegative) {
    linklist_link_s links[4] = {};
    sortedlist_c l(0, nullptr, nullptr);
    for (int i = 0; i < 4; i++) l.add(&links[i], (float)i);
    g_calls = 0;
    l.iterate(stop_on_second);
    EXPECT_EQ(g_calls, 2);
    g_calls = 0;
    l.iterate_back(stop_on_second);
    EXPECT_EQ(g_calls, 2);
    g_calls = 0;
    // The comma expression counts the call and returns 0, so the walk goes through all four links.
    l.iterate([](void*) { return ++g_calls, 0; });
    EXPECT_EQ(g_calls, 4);
}

TEST(SortedList, PoolLinks) {
    int d[9];
    sortedlist_c l(5, nullptr, nullptr);  // 8 links of 32 bytes
    ASSERT_NE(l.pool, nullptr);
    // An int pointer is no link, so this picks the add overload that stores plain data in a link
    // from the pool. The request for 5 links provides 8, and the ninth add returns -1 and leaves
    // the size at 8.
    for (int i = 0; i < 8; i++) EXPECT_EQ(l.add(&d[i], (float)(8 - i)), 0) << i;
    EXPECT_EQ(l.add(&d[8], 0), -1);
    EXPECT_EQ(l.size(), 8);
    linklist_link_s* first = l.list.tail;  // the first add is the largest value
    EXPECT_EQ(first->data, &d[0]);
    l.reset();
    EXPECT_EQ(l.size(), 0);
    EXPECT_EQ(l.list.head, nullptr);
    EXPECT_EQ(l.list.hint, nullptr);
    EXPECT_EQ(l.add(&d[3], 1), 0);
    // After the reset the pool hands out its links from the start again, so the new head has the
    // address of the first link ever used.
    EXPECT_EQ(l.get_head(), first);
    EXPECT_EQ(l.peek_front(), &d[3]);

    sortedlist_c bare(0, nullptr, nullptr);
    EXPECT_EQ(bare.pool, nullptr);
    EXPECT_EQ(bare.add(&d[0], 1), -1);
    EXPECT_EQ(bare.size(), 0);
}

TEST(SortedList, DestructorTakesTheCallersPool) {
    // The list owns the pool it is given: LeakSanitizer would report it
    // otherwise, and a second destroy would be a double free.
    void* pool = allocpool_init(32, 4);
    ASSERT_NE(pool, nullptr);
    {
        // The inner scope runs the destructor before the test ends. The test itself must not
        // destroy the pool.
        sortedlist_c l(0, pool, nullptr);
        int x;
        EXPECT_EQ(l.add(&x, 1), 0);
        l.set_debug(3);
        EXPECT_EQ(l.debug, 3);
    }
}

TEST(SortedList, EmbeddedLinksInOddSizedBlocks) {
    // Elements carved back to back at 44 bytes put every other link on a
    // 4-byte boundary; the list must work on them as on any other
    // (UBSan checks the alignment of every access).
    blockpool_s* pool = blockpool_create(sizeof(elem_s), 64);
    ASSERT_NE(pool, nullptr);
    random_init(3);
    sortedlist_c l(0, nullptr, nullptr);
    int misaligned = 0;
    for (int round = 0; round < 3; round++) {
        for (uint32_t i = 0; i < 300; i++) {  // grows the pool
            elem_s* e = (elem_s*)blockpool_alloc(pool);
            ASSERT_NE(e, nullptr);
            e->id = i + 1;
            e->dist = (float)random32_max(1000) / 10.0f;
            e->hops = 0;
            e->zero = 0;
            e->link.data = e;
            // With a first block on an 8-byte boundary, links start at 12, 56, 100 and so on, and
            // the remainders by 8 alternate between 4 and 0.
            if ((uintptr_t)&e->link % 8 != 0) misaligned++;
            l.add(&e->link, e->dist);
            // Set after add, which would have cleared it; the drain below checks that sorting and
            // trimming leave it at 1.
            e->link.flag = 1;
        }
        check_list(l);
        l.trim(100);
        float last = -1;
        while (elem_s* e = (elem_s*)l.front()) {
            EXPECT_GE(e->dist, last);
            EXPECT_EQ(e->link.flag, 1u);
            last = e->dist;
            blockpool_free(pool, e);
        }
        l.reset();
        // Trimming unlinks 200 of the 300 elements without freeing their blocks, so those are left
        // to this reset. The list is emptied first so that it holds no pointer into the pool.
        blockpool_reset(pool);
    }
    EXPECT_GT(misaligned, 0);
    blockpool_destroy(pool);
}

TEST(SortedList, AddUsingData) {
    logcap_init();
    // This first result is discarded so that earlier log lines do not count towards the one
    // expected below.
    logcap_take();
    linklist_link_s link{};
    sortedlist_c l(0, nullptr, nullptr);
    // Takes the address of the link's data field, not of the link; the link is found by stepping
    // back 16 bytes, the offset that the log line reports.
    EXPECT_EQ(l.add_using_data(&link.data, 2), 0);
    EXPECT_EQ(l.get_head(), &link);
    EXPECT_EQ(logcap_count(logcap_take(), "): offset 16\n"), 1);
}
