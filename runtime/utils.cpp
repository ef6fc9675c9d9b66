/*
 * Holds process-wide helpers: one-time start-up of the random generator and logger, a cached data
 * directory, 32 string slots, line reading and duplicate search. Start-up and the directory share
 * one pattern: an atomic read without the lock, a second look under a mutex, then a release store
 * once the result is ready. The string slots do without a mutex and swap whole pointers instead.
 */
#include "runtime/utils.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "runtime/clock.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strutil.h"

namespace {

pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_utils_init{0};

pthread_mutex_t g_maker_dir_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<char*> g_maker_dir{nullptr};

const int kGlobalStrings = 32;
std::atomic<char*> g_global_strings[kGlobalStrings];

const int kShortDuplicateScan = 128;
// Must stay a power of two, since the bucket is found by masking: 42 and 16426 both land in bucket
// 42.
const uint32_t kDuplicateBuckets = 16384;  // chains keyed by the low 14 bits

struct dup_node_s {
    uint32_t value;
    int32_t index;
    dup_node_s* next;
};

// Same answer as the chained table, for when its memory cannot be had.
int find_duplicate_slow(const uint32_t* values, int count) {
    for (int j = 1; j < count; j++)
        for (int i = 0; i < j; i++)
            if (values[i] == values[j]) return j;
    return -1;
}

}  // namespace

int utils_init() {
    if (g_utils_init.load(std::memory_order_acquire)) return 1;
    pthread_mutex_lock(&g_init_lock);
    if (g_utils_init.load(std::memory_order_relaxed)) {
        pthread_mutex_unlock(&g_init_lock);
        return 1;
    }
    srand((unsigned)time(NULL));
    random_init((uint64_t)rand());
    int r = log_init(64000, 0);
    // Set after log_init, so no caller gets 1 while the logger is still starting.
    g_utils_init.store(1, std::memory_order_release);
    pthread_mutex_unlock(&g_init_lock);
    return r;
}

pthread_t get_thread_id_old() { return pthread_self(); }

void* safe_realloc(void* p, size_t old_len, size_t n) {
    if (n == 0) {
        free(p);
        return NULL;
    }
    void* q = realloc(p, n);
    if (q) return q;
    // A failed realloc leaves p as it was, so its bytes can still be copied. If malloc fails too,
    // p stays with the caller, unlike the NULL for n == 0, where it has been freed.
    q = malloc(n);
    if (!q) return NULL;
    if (p) {
        memcpy(q, p, old_len < n ? old_len : n);
        free(p);
    }
    return q;
}

const char* get_home_directory() {
    char* dir = g_maker_dir.load(std::memory_order_acquire);
    if (dir) return dir;
    pthread_mutex_lock(&g_maker_dir_lock);
    dir = g_maker_dir.load(std::memory_order_relaxed);
    if (!dir) {
        const char* base = get_os_app_data_directory();
        if (base) {
            dir = create_path(base, "brimto");
            // A failure isn't stored, so the next call tries again. A stored path is never
            // replaced or freed, so the pointer handed out stays good.
            if (dir) g_maker_dir.store(dir, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&g_maker_dir_lock);
    return dir;
}

int set_global_string(int index, const char* text) {
    if (index < 0 || index >= kGlobalStrings || is_string_empty(text)) return -1;
    char* copy = strdup(text);
    if (!copy) return -1;
    // The old copy is freed at once: a pointer from get_global_string holds until the next
    // successful set of the same slot.
    free(g_global_strings[index].exchange(copy, std::memory_order_acq_rel));
    return 0;
}

const char* get_global_string(int index) {
    if (index < 0 || index >= kGlobalStrings) return NULL;
    return g_global_strings[index].load(std::memory_order_acquire);
}

char* fgets_nonempty(char* buf, int size, FILE* f) {
    // fgets into one byte reads nothing yet succeeds: the loop would never end.
    if (!buf || size < 2 || !f) return NULL;
    // A line longer than size - 1 arrives in pieces, each judged on its own.
    while (fgets(buf, size, f)) {
        char* line = trim(buf);
        if (line && line[0] && line[0] != '#') return line;
    }
    return NULL;
}

void console_wait_crlf() {
    char line[123];
    // Clearing the end-of-file mark lets a later read of stdin try again.
    if (!fgets(line, sizeof(line), stdin)) clearerr(stdin);
}

void console_wait_infinite() {
    char line[123];
    for (;;) {
        // At end of input fgets returns at once: wait instead of spinning.
        if (!fgets(line, sizeof(line), stdin)) {
            clearerr(stdin);
            zolvex::msleep(1000);
        }
    }
}

int find_duplicate(const uint32_t* values, int count) {
    if (!values || count <= 0) return -1;
    if (count <= kShortDuplicateScan) {
        // Goes by first index: {1, 2, 2, 1} gives 3 here, where the table below would give 2.
        for (int i = 0; i < count; i++)
            for (int j = i + 1; j < count; j++)
                if (values[j] == values[i]) return j;
        return -1;
    }
    // On the heap: the table alone is 128 KiB, too much for a worker's stack.
    dup_node_s** heads = (dup_node_s**)calloc(kDuplicateBuckets, sizeof(dup_node_s*));
    dup_node_s* nodes = (dup_node_s*)malloc((size_t)count * sizeof(dup_node_s));
    if (!heads || !nodes) {
        free(heads);
        free(nodes);
        return find_duplicate_slow(values, count);
    }
    int found = -1;
    // Stops at the first value already in its chain, so the answer is the smallest index that
    // repeats an earlier one.
    for (int i = 0; i < count && found < 0; i++) {
        uint32_t v = values[i];
        dup_node_s** head = &heads[v & (kDuplicateBuckets - 1)];
        for (dup_node_s* n = *head; n; n = n->next) {
            if (n->value == v) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            nodes[i].value = v;
            nodes[i].index = i;
            nodes[i].next = *head;
            *head = &nodes[i];
        }
    }
    free(heads);
    free(nodes);
    return found;
}
