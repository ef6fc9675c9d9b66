// A stand-in for libzolvex that the Python module's tests load by path: the
// five exports over simple in-memory objects (brute-force squared-Euclidean
// search, queries answered on a thread of their own, listeners called from
// there), so every wrapper, conversion, record and callback of the module can
// be exercised before and apart from the real engine.
//
// Built several times (see CMakeLists.txt): FAKE_VERSION sets what
// ZolvexInterfaceVersion returns, FAKE_NO_<EXPORT> leaves an export out, and
// FAKE_ID_BASE is added to every index id so tests can tell two copies apart.
//
// Test controls (plain exports, reached through ctypes):
//   fake_core_last_call()       the last operation and its arguments, as text
//   fake_core_set_delay_ms(ms)  waitForIndexReady and every query first sleep ms
//   fake_core_set_id_base(b)    result ids are b + the vector's position
//   FAKE_CORE_TICKER=1          (environment) setListener starts a thread that
//                               keeps calling the filter callback until exit,
//                               and the exit handler calls it once more.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zolvex.h"

#ifndef FAKE_VERSION
// The loader binds only a library that answers 1, so the default build is accepted and any other
// value makes a build it must refuse.
#define FAKE_VERSION 1
#endif
#ifndef FAKE_ID_BASE
// Shifts index ids alone: with 100 the first index gets id 101. Result ids move with
// fake_core_set_id_base instead.
#define FAKE_ID_BASE 0
#endif

namespace {

// Guards g_last_call and nothing else; the counters and settings below are atomics that need no
// lock.
std::mutex g_lock;
std::string g_last_call;
std::atomic<int> g_delay_ms{0};
std::atomic<uint32_t> g_id_base{0};
std::atomic<int> g_next_index_id{FAKE_ID_BASE + 1};
// One counter serves all indexes, so a session id is unique in the process and finds nothing in an
// index other than the one that made it.
std::atomic<uint32_t> g_next_session{1};

// Declared apart from its definition because GCC does not accept an attribute in this place on a
// definition. With it the compiler checks the arguments of each call against the format.
void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void record(const char* fmt, ...) {
    // Text beyond 511 characters is cut off. Formatting is done before the lock is taken, so
    // threads wait for each other only during the assignment.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_lock);
    g_last_call = buf;
}

void fake_pause() {
    // Read afresh on each call, so a new delay applies from the next pause on and never shortens a
    // sleep already begun. Zero or less means no sleep.
    int ms = g_delay_ms.load();
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The sum is left squared, which gives the same order as the true distance: (0,0) against (3,4)
// gives 25, not 5.
float l2(const float* a, const float* b, int dim) {
    float s = 0;
    for (int i = 0; i < dim; i++)
        s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}

// ---------------------------------------------------------------- ticker

// Keeps calling one filter callback from a thread of its own until the
// process ends; the exit handler stops it and makes one last call after the
// interpreter has gone.
struct ticker_s {
    std::thread thread;
    std::atomic<bool> stop{false};
    // Doubles as the mark that the ticker has started: once set it is never replaced, so the first
    // non-null listener keeps the ticker for the life of the process.
    std::atomic<ZolvexQueryListener*> listener{nullptr};
    std::atomic<int> answered_nonzero{0};
    // Not atomic: it is written before the thread starts and does not change afterwards.
    ZolvexQuery* query = nullptr;
} g_ticker;

void ticker_at_exit() {
    // Must come before the join, since the thread's loop ends only when it sees this flag.
    g_ticker.stop.store(true);
    if (g_ticker.thread.joinable())
        g_ticker.thread.join();
    ZolvexQueryListener* l = g_ticker.listener.load();
    if (!l)
        return;
    // The ticker thread is joined by now, so this call comes from the exiting thread. A bridge
    // whose gate has closed answers 0 here without touching Python.
    int late = l->ZolvexOnFilter(g_ticker.query, 7);
    // Read by the test from standard error, away from any log on standard output.
    fprintf(stderr, "fake core: callbacks answered non-zero while alive: %d\n", g_ticker.answered_nonzero.load() > 0);
    fprintf(stderr, "fake core: late callback answered %d\n", late);
}

void ticker_start(ZolvexQueryListener* l, ZolvexQuery* q) {
    // Clearing a listener, or setting one while the ticker runs, changes nothing here, so there is
    // at most one handler and one thread to join.
    if (!l || g_ticker.listener.load())
        return;
    g_ticker.query = q;
    g_ticker.listener.store(l);
    // Registered after g_ticker was constructed, so it runs before g_ticker is destroyed.
    // Destroying a std::thread that is still joinable would terminate the process.
    atexit(ticker_at_exit);
    g_ticker.thread = std::thread([l, q] {
        while (!g_ticker.stop.load()) {
            if (l->ZolvexOnFilter(q, 7) != 0)
                g_ticker.answered_nonzero.fetch_add(1);
            // Limits the ticker to about 5000 calls a second at most.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
}

// ---------------------------------------------------------------- index data

struct store_s {
    int dim;
    std::mutex lock;
    // Vectors lie end to end, so data holds dim floats for each entry of deleted: with dim 4, the
    // vector at position 2 is floats 8 to 11.
    std::vector<float> data;
    // One flag per vector. Deleting only sets the flag and moves nothing, so positions, and the
    // ids made from them, stay valid.
    std::vector<char> deleted;

    // Counts deleted vectors too: after adding 3 and deleting 1 it still answers 3.
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return deleted.size();
    }
};

class FakeQuery;
class FakeBulk;

// Owns the vectors but not its sessions or bulk queries. Those keep a plain pointer to it, and a
// session takes itself off the index's list as it ends, so all of them must be gone before the
// index is.
class FakeIndex : public Zolvex {
public:
    explicit FakeIndex(int dim) : id_(g_next_index_id.fetch_add(1)) { store_.dim = dim; }
    ~FakeIndex() override {
        // The notifier uses this object and its listener, so it has to finish first. The join
        // cannot be made from the notifier's own thread.
        if (notifier_.joinable())
            notifier_.join();
        record("index deleted");
    }

    store_s& store() { return store_; }

    int getId() override { return id_; }
    // The object must come from new, as the factories make it. The destructor records too, so
    // after this call the last operation reads "index deleted", not "destroy".
    void destroy() override {
        record("destroy");
        delete this;
    }
    void* getObject() override { return object_; }
    void setObject(void* object) override { object_ = object; }
    void* get_base(int type) override {
        record("get_base %d", type);
        return type == 0 ? (void*)&store_ : nullptr;
    }
    void this_is_preproduction_software(int agree) override { record("this_is_preproduction_software %d", agree); }
    void validateParameters(int validate) override { record("validateParameters %d", validate); }
    // The listener is not kept: it gets at most one call for each time it is set, and later adds
    // do not trigger it. Without a delay that call is made on the caller's thread before this
    // returns; with one it comes from the notifier thread, whatever count is.
    void setIndexListener(ZolvexIndexListener* listener, uint32_t count) override {
        record("setIndexListener %p %u", (void*)listener, count);
        if (!listener)
            return;
        uint32_t added = (uint32_t)store_.count();
        if (g_delay_ms.load() > 0) {
            // Reported later, from a thread of the "engine".
            if (notifier_.joinable())
                notifier_.join();
            // Assigning to a std::thread that is still joinable terminates the process, hence the
            // join above. The number reported is the one read when the listener was set, not after
            // the pause.
            notifier_ = std::thread([this, listener, added] {
                fake_pause();
                listener->ZolvexOnIndexUpdate(this, added, added);
            });
            return;
        }
        // A count of 0 reports at once. With 3 vectors stored, a count of 3 reports and a count of
        // 5 does not.
        if (count == 0 || count <= added)
            listener->ZolvexOnIndexUpdate(this, added, added);
    }
    void syncToDisk(uint32_t interval) override { record("syncToDisk %u", interval); }
    void setAllocationUnits(uint32_t units) override { record("setAllocationUnits %u", units); }
    void enableDiskCache(uint64_t size) override { record("enableDiskCache %llu", (unsigned long long)size); }
    void testDiskPerformance(const char* path, uint32_t block_size, uint32_t file_size, int duration,
                             int forced) override {
        record("testDiskPerformance %s %u %u %d %d", path ? path : "(null)", block_size, file_size, duration, forced);
    }
    void enableHugePages(int enable) override { record("enableHugePages %d", enable); }
    void setNUMANode(int node) override { record("setNUMANode %d", node); }
    void setQuantization(int algo) override { record("setQuantization %d", algo); }
    void setQuantizationThreshold(float threshold) override { record("setQuantizationThreshold %g", threshold); }
    void setPatternProbes(int probes) override { record("setPatternProbes %d", probes); }
    int setConstellationSize(int size) override {
        record("setConstellationSize %d", size);
        return size <= 0 ? -1 : 0;
    }
    int setRadius(int radius, int level) override {
        record("setRadius %d %d", radius, level);
        return radius <= 0 ? -1 : 0;
    }
    void setThreads(int threads) override { record("setThreads %d", threads); }
    void setQueryThreads(int threads, int maxqueue) override { record("setQueryThreads %d %d", threads, maxqueue); }
    void setIndexOptimization(int val) override { record("setIndexOptimization %d", val); }
    void setSearchOptimization(int val) override { record("setSearchOptimization %d", val); }
    void setDistanceType(Zolvex::DistanceType distance_type) override {
        record("setDistanceType %d", (int)distance_type);
    }
    void setMipsMode() override { record("setMipsMode"); }
    void setNormalize(int enable) override { record("setNormalize %d", enable); }
    void enableDuplicateDetection(int level) override { record("enableDuplicateDetection %d", level); }
    int isIndexed(const float* vector) override {
        record("isIndexed %p", (const void*)vector);
        return vector ? 1 : 0;
    }
    int isDuplicate(const float* vector, float threshold) override {
        record("isDuplicate %p %g", (const void*)vector, threshold);
        return 0;
    }
    void setDuplicateThreshold(int enable, float threshold, int overwrite) override {
        record("setDuplicateThreshold %d %g %d", enable, threshold, overwrite);
    }
    // A dim of 0 stands for the index's own dimension, and any other mismatch adds nothing. The
    // mask is only recorded.
    int addVector(const float* vector, int dim, uint64_t mask) override {
        record("addVector %p %d %llu", (const void*)vector, dim, (unsigned long long)mask);
        if (!vector || (dim != 0 && dim != store_.dim))
            return 0;
        std::lock_guard<std::mutex> g(store_.lock);
        store_.data.insert(store_.data.end(), vector, vector + store_.dim);
        store_.deleted.push_back(0);
        // Read under the same lock as the insertion, so the position belongs to this vector even
        // when several threads add.
        return (int)store_.deleted.size() - 1;
    }
    // The range returned includes both ends: with 3 vectors stored, adding 2 gives start 3 and end
    // 4. A refused call adds nothing and gives 0 and 0.
    zolvex_ids_s addVectors(const float* vectors, int count, int dim) override {
        record("addVectors %p %d %d", (const void*)vectors, count, dim);
        zolvex_ids_s r = {0, 0};
        if (!vectors || count <= 0 || (dim != 0 && dim != store_.dim))
            return r;
        std::lock_guard<std::mutex> g(store_.lock);
        r.start = (uint32_t)store_.deleted.size();
        // The cast makes the product a size_t, so a large count times dim does not overflow an
        // int.
        store_.data.insert(store_.data.end(), vectors, vectors + (size_t)count * store_.dim);
        store_.deleted.resize(store_.deleted.size() + count, 0);
        r.end = (uint32_t)store_.deleted.size() - 1;
        return r;
    }
    void deleteVector(uint32_t id, int undelete) override {
        record("deleteVector %u %d", id, undelete);
        std::lock_guard<std::mutex> g(store_.lock);
        // An id past the end is ignored. A non-zero undelete clears the flag, and the vector is
        // found again with its old id.
        if (id < store_.deleted.size())
            store_.deleted[id] = undelete ? 0 : 1;
    }
    void deleteVectors(const uint32_t* ids, int count, int undelete) override {
        record("deleteVectors %p %d %d", (const void*)ids, count, undelete);
    }
    void waitForIndexReady() override {
        record("waitForIndexReady");
        fake_pause();
    }
    int isIndexReady() override { return 1; }
    void destroyIndexOnDelete(int destroy) override { record("destroyIndexOnDelete %d", destroy); }
    ZolvexQuery* createQuerySession(int radius, int count) override;
    ZolvexBulkQuery* createBulkQuerySession(int radius) override;
    ZolvexQuery* getQuerySession(uint32_t sid) override {
        std::lock_guard<std::mutex> g(sessions_lock_);
        auto it = sessions_.find(sid);
        return it == sessions_.end() ? nullptr : it->second;
    }
    // NAN marks a failure, since 0 is a real distance, that of two equal vectors. The vectors are
    // read with the index's own dimension, so both must hold that many floats.
    float distance(const float* a, const float* b) override {
        record("distance %p %p", (const void*)a, (const void*)b);
        return a && b ? l2(a, b, store_.dim) : NAN;
    }
    float distance(uint32_t id, const float* v) override {
        record("distance_by_id %u %p", id, (const void*)v);
        // Held through the computation, because an add on another thread may move the buffer that
        // the stored vector is read from.
        std::lock_guard<std::mutex> g(store_.lock);
        if (!v || id >= store_.deleted.size())
            return NAN;
        return l2(&store_.data[(size_t)id * store_.dim], v, store_.dim);
    }
    // Works in place on the caller's buffer: (3,4) has length 5 and becomes (0.6,0.8). A vector of
    // zeros is left as it is, which avoids a division by zero.
    void normalize(float* v, int dim) override {
        record("normalize %p %d", (void*)v, dim);
        float n = 0;
        for (int i = 0; i < dim; i++)
            n += v[i] * v[i];
        n = std::sqrt(n);
        if (n > 0)
            for (int i = 0; i < dim; i++)
                v[i] /= n;
    }

    void forget_session(uint32_t sid) {
        std::lock_guard<std::mutex> g(sessions_lock_);
        sessions_.erase(sid);
    }

    // Positions of the k nearest live vectors to q, nearest first, skipping
    // what `skip` refuses.
    template <class Skip>
    std::vector<std::pair<float, uint32_t>> nearest(const float* q, int k, Skip skip) {
        std::vector<std::pair<float, uint32_t>> all;
        std::vector<float> data;
        std::vector<char> deleted;
        {
            // The search runs on a copy, so the lock is free while skip calls out to a listener; a
            // callback that adds or deletes vectors does not block on it. Changes made after the
            // copy are not seen by this search.
            std::lock_guard<std::mutex> g(store_.lock);
            data = store_.data;
            deleted = store_.deleted;
        }
        for (uint32_t i = 0; i < deleted.size(); i++) {
            // The deleted flag is tested first, so skip, and a filter callback behind it, is never
            // asked about a deleted vector.
            if (deleted[i] || skip(i))
                continue;
            all.push_back({l2(&data[(size_t)i * store_.dim], q, store_.dim), i});
        }
        // Fewer than k hits give a shorter answer. Both callers turn a k below 1 into 10 first; a
        // negative k would become a huge size_t here.
        size_t n = std::min(all.size(), (size_t)k);
        // Pairs compare by distance and then by position, so ties have a fixed order: at equal
        // distance, position 2 comes before position 5.
        std::partial_sort(all.begin(), all.begin() + n, all.end());
        all.resize(n);
        return all;
    }

private:
    int id_;
    void* object_ = nullptr;
    store_s store_;
    std::thread notifier_;
    std::mutex sessions_lock_;
    // Lists sessions without owning them: createQuerySession adds an entry and the session's
    // destructor removes it.
    std::map<uint32_t, ZolvexQuery*> sessions_;

    friend class FakeQuery;
};

// ---------------------------------------------------------------- query session

class FakeQuery : public ZolvexQuery {
public:
    FakeQuery(FakeIndex* parent, uint32_t sid) : parent_(parent), sid_(sid) {}
    // The worker reads the index and writes this object's results, so it is joined before anything
    // else goes. The join needs a thread other than the worker, so the destructor must not run
    // inside the session's own callback.
    ~FakeQuery() override {
        if (worker_.joinable())
            worker_.join();
        parent_->forget_session(sid_);
        record("query deleted");
    }

    void destroy() override {
        record("query destroy");
        delete this;
    }
    Zolvex* getParent() override { return parent_; }
    int get_objid() override { return (int)sid_; }
    uint32_t getSessionId() override { return sid_; }
    void* getObject() override { return object_; }
    void setObject(void* object) override { object_ = object; }
    void setListener(ZolvexQueryListener* listener, int enableFilter) override {
        record("setListener %p %d", (void*)listener, enableFilter);
        // The worker reads these two fields without lock_. Set before query(), they are seen by
        // its worker, which starts later.
        listener_ = listener;
        filter_on_ = enableFilter;
        // Read on every call and judged by its first character alone. The ticker calls the filter
        // even when enableFilter is 0.
        const char* t = getenv("FAKE_CORE_TICKER");
        if (t && *t == '1')
            ticker_start(listener, this);
    }
    void setUserData(void* data) override { user_ = data; }
    void* getUserData() override { return user_; }
    int setRadius(int radius) override {
        record("query setRadius %d", radius);
        return radius < 0 ? -1 : 0;
    }
    int query(const float* vector, int dim, int k) override {
        record("query %p %d %d", (const void*)vector, dim, k);
        // Refused before any state changes, so an earlier answer stays readable and no callback
        // follows. A dim of 0 is not accepted here, unlike in addVector.
        if (!vector || dim != parent_->store().dim || parent_->store().count() == 0)
            return -1;
        // Waits for the query before, its result callback included, so two workers never write the
        // results at once.
        if (worker_.joinable())
            worker_.join();
        // The caller's buffer may be gone once this call returns, so the worker gets its own copy.
        std::vector<float> q(vector, vector + dim);
        if (k < 1)
            k = 10;
        {
            // Cleared before the worker starts, so a getter called right after query() waits for
            // the new answer instead of returning the old one.
            std::lock_guard<std::mutex> g(lock_);
            done_ = false;
            queried_ = true;
        }
        worker_ = std::thread([this, q = std::move(q), k] { run(q, k); });
        return 0;
    }
    int more() override {
        record("more");
        return 0;
    }
    int refine() override {
        record("refine");
        return 0;
    }
    int filter(uint32_t id) override {
        record("filter %u", id);
        std::lock_guard<std::mutex> g(lock_);
        // Exclusions add up over the life of the session. A search already under way uses the copy
        // that run() took, so a later one counts from the next query.
        excluded_.insert(id);
        return 0;
    }
    zolvex_results_s* getResults(int copy) override {
        record("getResults %d", copy);
        if (!wait())
            return nullptr;
        // The record points into ids_ and dists_ whatever copy is, so it holds only until the
        // session's next query rewrites them.
        return &results_;
    }
    zolvex_result_ids_s* getResultIds(int copy) override {
        record("getResultIds %d", copy);
        if (!wait())
            return nullptr;
        // Without copy the record views ids_ and has alloced 0, so the receiver must not free it.
        // With copy it has alloced 1 and the receiver frees the buffer.
        if (!copy) {
            ids_rec_ = {(int32_t)ids_.size(), 1, 0, ids_.data()};
            return &ids_rec_;
        }
        // At least one element is requested because malloc(0) may return null; an empty answer
        // thus still comes with a buffer to free.
        uint32_t* c = (uint32_t*)malloc(std::max<size_t>(1, ids_.size()) * sizeof(uint32_t));
        memcpy(c, ids_.data(), ids_.size() * sizeof(uint32_t));
        // Kept apart from ids_rec_, so a copy does not overwrite a view handed out before. The
        // next copy does reuse this record, so its pointer must be taken over first.
        ids_copy_rec_ = {(int32_t)ids_.size(), 1, 1, c};
        return &ids_copy_rec_;
    }
    zolvex_result_dists_s* getResultDists(int copy) override {
        record("getResultDists %d", copy);
        if (!wait())
            return nullptr;
        if (!copy) {
            dists_rec_ = {(int32_t)dists_.size(), 0, dists_.data()};
            return &dists_rec_;
        }
        float* c = (float*)malloc(std::max<size_t>(1, dists_.size()) * sizeof(float));
        memcpy(c, dists_.data(), dists_.size() * sizeof(float));
        dists_copy_rec_ = {(int32_t)dists_.size(), 1, c};
        return &dists_copy_rec_;
    }

private:
    void run(const std::vector<float>& q, int k) {
        // Comes before the exclusions and the id base are read, so changes made during the delay
        // still count for this query.
        fake_pause();
        std::set<uint32_t> excluded;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Copied so that lock_ is not held during the search: a filter callback that calls
            // filter() would otherwise deadlock.
            excluded = excluded_;
        }
        // Read once, so the ids offered to the filter and those in the answer agree even if the
        // base changes in between.
        uint32_t base = g_id_base.load();
        auto hits = parent_->nearest(q.data(), k, [&](uint32_t i) {
            if (excluded.count(i))
                return true;
            // A non-zero answer drops the vector. Filtering comes before ranking, so refused
            // vectors do not use up places among the k. With base 100, position 2 is offered as
            // 102.
            return listener_ && filter_on_ && listener_->ZolvexOnFilter(this, base + i) != 0;
        });
        {
            std::lock_guard<std::mutex> g(lock_);
            ids_.clear();
            dists_.clear();
            for (auto& h : hits) {
                ids_.push_back(base + h.second);
                dists_.push_back(h.first);
            }
            // Filled in after the loop, because push_back may move the buffers that these pointers
            // refer to.
            results_ = {(int32_t)ids_.size(), 0, 0, ids_.data(), dists_.data()};
            done_ = true;
        }
        // Waiters are released before the listener is called, and lock_ is free by then, so the
        // result callback can fetch the results without blocking.
        cv_.notify_all();
        if (listener_)
            listener_->ZolvexOnResult(this);
    }

    // False when no query was ever run: the getters then have no record.
    bool wait() {
        std::unique_lock<std::mutex> g(lock_);
        if (!queried_)
            return false;
        // Testing done_ covers both wake-ups without a cause and an answer that was complete
        // before the wait began.
        cv_.wait(g, [this] { return done_; });
        return true;
    }

    FakeIndex* parent_;
    uint32_t sid_;
    void* object_ = nullptr;
    void* user_ = nullptr;
    ZolvexQueryListener* listener_ = nullptr;
    int filter_on_ = 0;
    std::thread worker_;
    std::mutex lock_;
    std::condition_variable cv_;
    // Starts true with no answer there; until the first accepted query it is queried_ that keeps
    // the getters from returning a record.
    bool done_ = true;
    bool queried_ = false;
    std::set<uint32_t> excluded_;
    std::vector<uint32_t> ids_;
    std::vector<float> dists_;
    zolvex_results_s results_ = {};
    zolvex_result_ids_s ids_rec_ = {};
    zolvex_result_ids_s ids_copy_rec_ = {};
    zolvex_result_dists_s dists_rec_ = {};
    zolvex_result_dists_s dists_copy_rec_ = {};
};

// ---------------------------------------------------------------- bulk query

class FakeBulk : public ZolvexBulkQuery {
public:
    // Works like a session without filter or exclusions, and is not listed with the index, so
    // getQuerySession never finds it.
    explicit FakeBulk(FakeIndex* parent) : parent_(parent) {}
    ~FakeBulk() override {
        if (worker_.joinable())
            worker_.join();
        record("bulk deleted");
    }

    void destroy() override {
        record("bulk destroy");
        delete this;
    }
    int get_objid() override { return 0; }
    void setListener(ZolvexBulkQueryListener* listener) override {
        record("bulk setListener %p", (void*)listener);
        listener_ = listener;
    }
    void setUserData(void* data) override { user_ = data; }
    void* getUserData() override { return user_; }
    int setRadius(int radius) override {
        record("bulk setRadius %d", radius);
        return radius < 0 ? -1 : 0;
    }
    int query(const float* vectors, int count, int dim, int k) override {
        record("bulk query %p %d %d %d", (const void*)vectors, count, dim, k);
        // An empty index is accepted here, unlike in a session's query: every place in the answer
        // then holds ZOLVEX_NO_ID.
        if (!vectors || count <= 0 || dim != parent_->store().dim)
            return -1;
        if (worker_.joinable())
            worker_.join();
        std::vector<float> q(vectors, vectors + (size_t)count * dim);
        if (k < 1)
            k = 10;
        {
            std::lock_guard<std::mutex> g(lock_);
            done_ = false;
            queried_ = true;
        }
        worker_ = std::thread([this, q = std::move(q), count, dim, k] {
            fake_pause();
            uint32_t base = g_id_base.load();
            // Each row has k places whatever was found, and row r starts at r * k. With k 3 and 2
            // live vectors, a row holds two ids and then ZOLVEX_NO_ID.
            std::vector<uint32_t> ids((size_t)count * k, ZOLVEX_NO_ID);
            for (int r = 0; r < count; r++) {
                // Each row searches a fresh copy of the store, so a vector added meanwhile can
                // appear in later rows only.
                auto hits = parent_->nearest(&q[(size_t)r * dim], k, [](uint32_t) { return false; });
                for (size_t j = 0; j < hits.size(); j++)
                    ids[(size_t)r * k + j] = base + hits[j].second;
            }
            {
                // The whole answer is put in place in one step together with its shape, so a
                // reader never sees ids of one query with the row count of another.
                std::lock_guard<std::mutex> g(lock_);
                ids_ = std::move(ids);
                rows_ = count;
                k_ = k;
                done_ = true;
            }
            cv_.notify_all();
            if (listener_)
                listener_->ZolvexOnResult(this);
        });
        return 0;
    }
    zolvex_result_ids_s* getResultIds(int copy) override {
        record("bulk getResultIds %d", copy);
        std::unique_lock<std::mutex> g(lock_);
        if (!queried_)
            return nullptr;
        cv_.wait(g, [this] { return done_; });
        // The receiver always gets a buffer of its own to free, whatever copy says.
        uint32_t* c = (uint32_t*)malloc(std::max<size_t>(1, ids_.size()) * sizeof(uint32_t));
        memcpy(c, ids_.data(), ids_.size() * sizeof(uint32_t));
        // The count is per row: 2 queries with k 3 give count 3, outputs 2 and 6 ids, which Python
        // sees as an array of shape (2, 3).
        rec_ = {k_, rows_, 1, c};
        return &rec_;
    }
    void printResults() override { record("printResults"); }

private:
    FakeIndex* parent_;
    void* user_ = nullptr;
    ZolvexBulkQueryListener* listener_ = nullptr;
    std::thread worker_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = true;
    bool queried_ = false;
    std::vector<uint32_t> ids_;
    int rows_ = 0;
    int k_ = 0;
    zolvex_result_ids_s rec_ = {};
};

ZolvexQuery* FakeIndex::createQuerySession(int radius, int count) {
    record("createQuerySession %d %d", radius, count);
    if (radius < 0)
        return nullptr;
    uint32_t sid = g_next_session.fetch_add(1);
    FakeQuery* q = new FakeQuery(this, sid);
    std::lock_guard<std::mutex> g(sessions_lock_);
    // Listed only once it is fully constructed, so another thread's getQuerySession cannot get a
    // half-made session.
    sessions_[sid] = q;
    return q;
}

ZolvexBulkQuery* FakeIndex::createBulkQuerySession(int radius) {
    record("createBulkQuerySession %d", radius);
    if (radius < 0)
        return nullptr;
    return new FakeBulk(this);
}

// ---------------------------------------------------------------- utilities

class FakeUtils : public ZolvexUtils {
public:
    void printMemoryUsage(const char* name, int level) override {
        record("printMemoryUsage %s %d", name ? name : "(null)", level);
    }
    int deleteFiles(const char* directory, int ageinseconds, const char* extension, int reverse) override {
        record("deleteFiles %s %d %s %d", directory ? directory : "(null)", ageinseconds,
               extension ? extension : "(null)", reverse);
        return 3;
    }
    // Above the range of a signed 32-bit int, so a conversion that went through one would come out
    // negative.
    uint32_t getRandom32() override { return 0x80000001u; }
    uint32_t getRandom32Max(uint32_t max) override {
        record("getRandom32Max %u", max);
        return max - 1;
    }
    // Needs more than 32 bits: cut to 32 it would read 0x9ABCDEF0.
    uint64_t getRandom64() override { return 0x123456789ABCDEF0ull; }
    double getRandom() override { return 0.25; }
};

}  // namespace

extern "C" {

#ifndef FAKE_NO_INSTANCE
// The caller owns the index and ends it with destroy(). A dimension below 1 gives null.
ZOLVEX_EXPORT Zolvex* ZolvexInstance(int dim) {
    record("ZolvexInstance %d", dim);
    return dim < 1 ? nullptr : new FakeIndex(dim);
}
#endif

#ifndef FAKE_NO_ONDISK
// The index lives in memory like any other: directory and name are only recorded, and no file is
// opened.
ZOLVEX_EXPORT Zolvex* ZolvexOnDiskInstance(int dim, const char* dir, const char* name) {
    record("ZolvexOnDiskInstance %d %s %s", dim, dir ? dir : "(null)", name ? name : "(null)");
    return dim < 1 ? nullptr : new FakeIndex(dim);
}
#endif

#ifndef FAKE_NO_UTILS
ZOLVEX_EXPORT ZolvexUtils* ZolvexUtilsInstance() {
    // One object made on the first call and shared by all callers, none of whom may delete it.
    static FakeUtils utils;
    return &utils;
}
#endif

#ifndef FAKE_NO_VERSION
ZOLVEX_EXPORT int ZolvexInterfaceVersion() { return FAKE_VERSION; }
#endif

ZOLVEX_EXPORT void zolvex_info() {}

ZOLVEX_EXPORT const char* fake_core_last_call() {
    // Each thread has its own copy, so the returned pointer stays good until the same thread asks
    // again, whatever other threads record meanwhile.
    static thread_local std::string copy;
    std::lock_guard<std::mutex> g(g_lock);
    copy = g_last_call;
    return copy.c_str();
}

ZOLVEX_EXPORT void fake_core_set_delay_ms(int ms) { g_delay_ms.store(ms); }

// Applies to queries that read the base afterwards; answers already stored keep their ids.
ZOLVEX_EXPORT void fake_core_set_id_base(uint32_t base) { g_id_base.store(base); }
}
