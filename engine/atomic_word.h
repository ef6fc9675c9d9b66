// Atomic access to a plain word that lives in a record, a mapped file or a
// table: the engine's records keep plain integers, floats and pointers
// (their layout is a file format), and the threads that share them reach
// each word through this view.
//
// atomic_word<T> has the members of std::atomic_ref<T> that the engine uses,
// with the same meaning and the same default order (sequentially
// consistent): load, store, exchange, compare_exchange_strong and
// compare_exchange_weak (one order, or a success and a failure order), and
// for integer words fetch_add, fetch_sub, fetch_or and fetch_and. It is
// built on the compiler's __atomic builtins (GCC and Clang), so it does not
// depend on the C++ library: some libraries that the Mac's toolchains ship
// lack std::atomic_ref.
//
// The view holds only the word's address: make one where it is needed,
// atomic_word(x) or atomic_word<T>(x). The word must be naturally aligned and
// every concurrent access to it must go through a view (or the builtins).
// T is an integer, a float or double, or a pointer; every such word of
// the engine is lock-free, and the build fails for one that would not be.
#pragma once

#include <atomic>
#include <type_traits>

template <class T>
class atomic_word {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T> || std::is_pointer_v<T>,
                  "atomic_word: integer, floating-point or pointer words only");
    static_assert(__atomic_always_lock_free(sizeof(T), 0), "atomic_word: the word must be lock-free");

public:
    explicit atomic_word(T& word) : p_(&word) {}

    T load(std::memory_order o = std::memory_order_seq_cst) const {
        T v;
        __atomic_load(p_, &v, order(o));
        return v;
    }

    void store(T v, std::memory_order o = std::memory_order_seq_cst) const { __atomic_store(p_, &v, order(o)); }

    T exchange(T v, std::memory_order o = std::memory_order_seq_cst) const {
        T old;
        __atomic_exchange(p_, &v, &old, order(o));
        return old;
    }

    // On failure expected receives the value found.
    bool compare_exchange_strong(T& expected, T desired, std::memory_order success,
                                 std::memory_order failure) const {
        return __atomic_compare_exchange(p_, &expected, &desired, false, order(success), order(failure));
    }
    bool compare_exchange_strong(T& expected, T desired, std::memory_order o = std::memory_order_seq_cst) const {
        return compare_exchange_strong(expected, desired, o, failure_order(o));
    }
    bool compare_exchange_weak(T& expected, T desired, std::memory_order success, std::memory_order failure) const {
        return __atomic_compare_exchange(p_, &expected, &desired, true, order(success), order(failure));
    }
    bool compare_exchange_weak(T& expected, T desired, std::memory_order o = std::memory_order_seq_cst) const {
        return compare_exchange_weak(expected, desired, o, failure_order(o));
    }

    // Integer words: the value before the change.
    T fetch_add(T v, std::memory_order o = std::memory_order_seq_cst) const
        requires std::is_integral_v<T>
    {
        return __atomic_fetch_add(p_, v, order(o));
    }
    T fetch_sub(T v, std::memory_order o = std::memory_order_seq_cst) const
        requires std::is_integral_v<T>
    {
        return __atomic_fetch_sub(p_, v, order(o));
    }
    T fetch_or(T v, std::memory_order o = std::memory_order_seq_cst) const
        requires std::is_integral_v<T>
    {
        return __atomic_fetch_or(p_, v, order(o));
    }
    T fetch_and(T v, std::memory_order o = std::memory_order_seq_cst) const
        requires std::is_integral_v<T>
    {
        return __atomic_fetch_and(p_, v, order(o));
    }

private:
    static constexpr int order(std::memory_order o) {
        switch (o) {
            case std::memory_order_relaxed: return __ATOMIC_RELAXED;
            case std::memory_order_consume: return __ATOMIC_CONSUME;
            case std::memory_order_acquire: return __ATOMIC_ACQUIRE;
            case std::memory_order_release: return __ATOMIC_RELEASE;
            case std::memory_order_acq_rel: return __ATOMIC_ACQ_REL;
            default: return __ATOMIC_SEQ_CST;
        }
    }
    // The failure order that a single order implies: no release part.
    static constexpr std::memory_order failure_order(std::memory_order o) {
        if (o == std::memory_order_acq_rel) return std::memory_order_acquire;
        if (o == std::memory_order_release) return std::memory_order_relaxed;
        return o;
    }

    T* p_;
};
