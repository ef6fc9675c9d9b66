#include "storage/int32find.h"

#include <stdio.h>
#include <string.h>

#include "runtime/allocpool.h"
#include "runtime/bits.h"
#include "runtime/cond.h"
#include "runtime/log.h"
#include "runtime/random.h"

static_assert(sizeof(int32find_slot_s) == 8, "slot is 8 bytes");
#if defined(__linux__) && defined(__x86_64__)
static_assert(sizeof(int32find_s) == 104, "embedded in records whose layout is fixed");
#endif

void int32find_init(int32find_s* s, int n, const char* name) {
    memset(s, 0, sizeof *s);
    mutex_create(&s->mutex);
    s->capacity = n > 0 ? next_highest_powerof2((uint32_t)n) : 0;
    s->mask = s->capacity - 1;
    if (name != NULL) snprintf(s->name, sizeof s->name, "%s", name);
    s->slots = (int32find_slot_s*)aligned_calloc(64, (size_t)s->capacity * sizeof(int32find_slot_s));
    if (s->slots != NULL) s->generation = 1;
}

void int32find_free(int32find_s* s) {
    if (s->slots == NULL) return;
    aligned_free(s->slots);
    s->slots = NULL;
}

void int32find_reset(int32find_s* s) {
    if (s->slots == NULL) return;
    if (++s->generation != 0) return;
    // Stamps are about to repeat: no old slot may look occupied again.
    memset(s->slots, 0, (size_t)s->capacity * sizeof(int32find_slot_s));
    s->generation = 1;
}

static void log_full(const int32find_s* s, uint32_t key) {
    LOG_E("*** BUG *** buffer full: session %u len %u count %u key %u name (%s)\n", (unsigned)s->generation,
          s->capacity, s->capacity, key, s->name);
}

// The first slot of the key's probe run that holds the key or is free; null
// (after logging) when the set has no such slot.
static inline int32find_slot_s* find_slot(int32find_s* s, uint32_t key) {
    const uint32_t cap = s->capacity, mask = s->mask;
    const uint16_t gen = s->generation;
    int32find_slot_s* const slots = s->slots;
    uint32_t i = key & mask;
    // A released or unallocated set answers like a full one instead of faulting.
    for (uint32_t n = 0; slots != NULL && n < cap; n++) {
        int32find_slot_s* sl = &slots[i];
        if (sl->generation != gen || sl->key == key) return sl;
        i = (i + 1) & mask;
    }
    log_full(s, key);
    return NULL;
}

static inline void write_slot(int32find_slot_s* sl, uint32_t key, unsigned char value, uint16_t gen) {
    sl->key = key;
    sl->value = value;
    sl->generation = gen;
}

unsigned char int32find_get(int32find_s* s, uint32_t key) {
    int32find_slot_s* sl = find_slot(s, key);
    if (sl == NULL || sl->generation != s->generation) return 0;
    return (unsigned char)sl->value;
}

int int32find_get_set(int32find_s* s, uint32_t key, unsigned char expected, unsigned char value) {
    int32find_slot_s* sl = find_slot(s, key);
    if (sl == NULL) return INT32FIND_FULL;
    unsigned char cur = sl->generation == s->generation ? (unsigned char)sl->value : 0;
    if (cur != expected) return cur;
    write_slot(sl, key, value, s->generation);
    return expected;
}

int int32find_get_set_forced(int32find_s* s, uint32_t key, unsigned char value) {
    int32find_slot_s* sl = find_slot(s, key);
    if (sl == NULL) return INT32FIND_FULL;
    unsigned char prev = sl->generation == s->generation ? (unsigned char)sl->value : 0;
    write_slot(sl, key, value, s->generation);
    return prev;
}

int int32find_set(int32find_s* s, uint32_t key, unsigned char value) {
    int32find_slot_s* sl = find_slot(s, key);
    if (sl == NULL) return -1;
    write_slot(sl, key, value, s->generation);
    return 0;
}

int int32find_set_locked(int32find_s* s, uint32_t key, unsigned char value) {
    mutex_lock(&s->mutex);
    int r = int32find_set(s, key, value);
    mutex_unlock(&s->mutex);
    return r;
}

int int32find_clear(int32find_s* s, uint32_t key) {
    int32find_slot_s* sl = find_slot(s, key);
    if (sl == NULL) return 0;
    const uint16_t gen = s->generation;
    if (sl->generation != gen) return 0;
    // Backward-shift deletion: pull later members of the run into the hole
    // unless that would move one in front of its home slot, so that lookups,
    // which stop at the first free slot, still find them.
    int32find_slot_s* const slots = s->slots;
    const uint32_t mask = s->mask;
    uint32_t hole = (uint32_t)(sl - slots);
    write_slot(&slots[hole], 0, 0, 0);
    for (uint32_t j = (hole + 1) & mask; slots[j].generation == gen; j = (j + 1) & mask) {
        uint32_t home = slots[j].key & mask;
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            slots[hole] = slots[j];
            write_slot(&slots[j], 0, 0, 0);
            hole = j;
        }
    }
    return 1;
}

int int32find_clear_locked(int32find_s* s, uint32_t key) {
    mutex_lock(&s->mutex);
    int r = int32find_clear(s, key);
    mutex_unlock(&s->mutex);
    return r;
}

int Int32FindTest() {
    const int n = 8192;
    int faults = 0;
    Int32Find set(n);
    if (set.slots == NULL) return n;
    for (int round = 0; round < 20; round++) {
        set.reset();
        // An odd stride makes the keys distinct, so every one must read back.
        uint32_t base = random32(), stride = random32() | 1;
        for (int i = 0; i < n; i++)
            if (set.set(base + (uint32_t)i * stride, (unsigned char)((i + 1) % 256)) != 0) faults++;
        for (int i = 0; i < n; i++) {
            uint32_t key = base + (uint32_t)i * stride;
            if (set.get(key) != (unsigned char)((i + 1) % 256)) {
                log_full(&set, key);
                faults++;
            }
        }
    }
    return faults;
}
