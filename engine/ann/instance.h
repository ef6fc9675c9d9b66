// Instance table: hands every index object a process-unique id.
//
// Ids start at 1 (0 is never issued). A released id goes on a stack of free
// ids and is handed out again only when its owner asked for that (the index
// object's `validate` cleared); otherwise it is retired. Registering and
// releasing take a spin lock; lookups read without it.
//
// The table is plain data: `setup` at load, `teardown` at exit. A failed
// growth leaves the table as it was (the object keeps its id without an entry).
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "engine/atomic_word.h"

template <class T>
struct InstanceManager {
    T** instances;
    uint32_t capacity;
    uint32_t next_id;
    uint32_t* free_ids;
    int32_t free_capacity;
    uint32_t free_top;
    int32_t lock;
    T** retired[32];  // outgrown tables, kept for lock-free lookups until teardown
    int32_t retired_count;

    void setup() {
        retired_count = 0;
        instances = (T**)calloc(64, sizeof(T*));
        capacity = instances ? 64 : 0;
        next_id = 1;
        free_ids = (uint32_t*)calloc(128, sizeof(uint32_t));
        free_capacity = free_ids ? 128 : 0;
        free_top = 0;
        lock = 0;
    }

    void teardown() {
        for (int i = 0; i < retired_count; i++) free(retired[i]);
        retired_count = 0;
        free(instances);
        free(free_ids);
        instances = nullptr;
        free_ids = nullptr;
        capacity = 0;
        free_capacity = 0;
        free_top = 0;
    }

    void acquire() {
        atomic_word<int32_t> l(lock);
        while (l.exchange(1, std::memory_order_acquire) != 0) std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    void release() { atomic_word<int32_t>(lock).store(0, std::memory_order_release); }

    uint32_t add(T* object) {
        acquire();
        uint32_t id;
        if (free_top > 0) {
            id = free_ids[--free_top];
        } else {
            id = atomic_word<uint32_t>(next_id).fetch_add(1);
            if (id >= capacity && capacity > 0 && retired_count < 32) {
                T** grown = (T**)calloc((size_t)capacity * 2, sizeof(T*));
                if (grown) {
                    memcpy(grown + 1, instances + 1, (size_t)(capacity - 1) * sizeof(T*));
                    retired[retired_count++] = instances;
                    atomic_word<T**>(instances).store(grown, std::memory_order_release);
                    atomic_word<uint32_t>(capacity).store(capacity * 2, std::memory_order_release);
                }
            }
        }
        if (id < capacity) atomic_word<T*>(instances[id]).store(object, std::memory_order_release);
        release();
        return id;
    }

    void remove(uint32_t id, int reuse) {
        acquire();
        if (id < capacity) {
            atomic_word<T*>(instances[id]).store(nullptr, std::memory_order_release);
            if (reuse) {
                if ((int32_t)free_top >= free_capacity) {
                    uint32_t* grown = (uint32_t*)malloc((size_t)free_capacity * 2 * sizeof(uint32_t));
                    if (grown) {
                        memcpy(grown, free_ids, (size_t)free_capacity * sizeof(uint32_t));
                        free(free_ids);
                        free_ids = grown;
                        free_capacity *= 2;
                    }
                }
                if ((int32_t)free_top < free_capacity) free_ids[free_top++] = id;
            }
        }
        release();
    }

    T* get(uint32_t id) {
        if (id >= atomic_word<uint32_t>(capacity).load(std::memory_order_acquire)) return nullptr;
        T** table = atomic_word<T**>(instances).load(std::memory_order_acquire);
        return table ? atomic_word<T*>(table[id]).load(std::memory_order_acquire) : nullptr;
    }
};
