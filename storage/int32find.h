// Generation-stamped integer sets.
//
// A fixed-capacity hash set of 32-bit keys (0 included), each with a
// one-byte value, that its owner embeds and empties in O(1): every slot is
// stamped with the generation that wrote it, and a reset only advances the
// set's generation. Once every 65,535 resets the generation wraps and the slot
// array is zeroed. Lookups probe linearly from key & mask, so consecutive ids
// fill consecutive slots.
//
// A set is used by one thread at a time; only the _locked operations take the
// set's mutex, and they exclude each other only.
//
// A full set (or one made with capacity 0) logs a "buffer full" line on every
// operation that finds neither the key nor a free slot, and writes nothing;
// the setters then say so (-1, INT32FIND_FULL), a lookup answers "absent".
#pragma once

#include <pthread.h>
#include <stdint.h>

struct int32find_slot_s {
    uint32_t key;
    uint16_t value;       // only the low byte is used
    uint16_t generation;  // occupied when equal to the set's generation
};

struct int32find_s {
    pthread_mutex_t mutex;  // taken only by the _locked operations
    uint32_t capacity;      // power of two, or 0
    uint32_t mask;          // capacity - 1
    uint16_t generation;    // 1 after init, never 0 while slots exist
    char name[32];          // for messages; empty when none was given
    int32find_slot_s* slots;  // 64-byte aligned; null before init and after free
    uint64_t reserved;
};

// Clears the record and allocates next_power_of_two(n) zeroed slots. When the
// allocation fails, slots stays null (and generation 0): the owner tests slots.
void int32find_init(int32find_s* s, int n, const char* name);
// Empties the set; does nothing when slots is null.
void int32find_reset(int32find_s* s);
// The key's value, 0 when absent.
unsigned char int32find_get(int32find_s* s, uint32_t key);
// Returned by the compare-and-set forms when the key is absent and the set
// has no room for it: nothing was stored. Never a stored value.
#define INT32FIND_FULL (-1)
// Compare-and-set: when the key's value (0 when absent) equals expected,
// stores value and returns expected; otherwise returns the current value.
// INT32FIND_FULL when the key is absent and could not be stored.
int int32find_get_set(int32find_s* s, uint32_t key, unsigned char expected, unsigned char value);
// Stores value; returns the previous value (0 when absent), or
// INT32FIND_FULL when the key is absent and could not be stored.
int int32find_get_set_forced(int32find_s* s, uint32_t key, unsigned char value);
// Stores value; 0, or -1 when the set is full and nothing was stored.
int int32find_set(int32find_s* s, uint32_t key, unsigned char value);
int int32find_set_locked(int32find_s* s, uint32_t key, unsigned char value);
// Removes the key; keys stored behind it in the same probe run stay
// reachable. Returns 1 when the key was present, else 0.
int int32find_clear(int32find_s* s, uint32_t key);
int int32find_clear_locked(int32find_s* s, uint32_t key);
// Releases the slot array; the rest of the record stays. Null slots are fine.
void int32find_free(int32find_s* s);

// The same set as an object.
class Int32Find : public int32find_s {
public:
    explicit Int32Find(int n) { int32find_init(this, n, nullptr); }
    ~Int32Find() { int32find_free(this); }
    Int32Find(const Int32Find&) = delete;
    Int32Find& operator=(const Int32Find&) = delete;

    void reset() { int32find_reset(this); }
    unsigned char get(uint32_t key) { return int32find_get(this, key); }
    int set(uint32_t key, unsigned char value) { return int32find_set(this, key, value); }
};

// Self-test: 20 generations of 8,192 keys in 8,192 slots, each read back.
// Returns the number of keys that were not stored or not read back.
int Int32FindTest();
