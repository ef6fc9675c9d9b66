// Zolvex: approximate nearest-neighbour search over float32 vectors.
//
// The one header callers and the Python module include. The library exports
// five plain functions (below); everything else is reached through the
// virtual operations of the objects they return. The order of every class's
// virtual operations is part of the interface (callers bind them by slot):
// never reorder, insert or remove one.
//
// Ids: every vector id a caller sees is 32-bit and counted from 0 in the order
// of the adds. Results are nearest first. Nothing is thrown across this
// interface: failures are -1, 0 ids or null, as each operation says.
//
// Ownership: the caller owns every Zolvex, ZolvexQuery and ZolvexBulkQuery it
// obtains and releases each with destroy(); an index must outlive its query
// objects. Listeners, user data and objects handed in stay the caller's: the
// library keeps the pointer only. Result records with alloced 1 hold arrays
// made with malloc that the receiver frees with free(); alloced 0 marks a view
// owned by the session: its answer holds until the session's next query, and
// its memory stays readable (if stale) until the session's destruction.
//
// Settings: configure an index from one thread, before its first add or query
// session. setPatternProbes, setConstellationSize, setAllocationUnits,
// enableDiskCache, enableHugePages and setNUMANode are read once, by the first
// add or query session (setQueryThreads by the first query session): a later
// change has no effect; setPatternProbes and setConstellationSize log it, and
// setConstellationSize then returns -1. setRadius, setThreads and
// setDuplicateThreshold act at once. A reopened on-disk index keeps what it
// stored: its vectors, deletions and counters, and, once it holds vectors,
// its partitions, constellation size, allocation units and distance type,
// whatever is set again (a differing value is logged and ignored).
//
// Memory: the factories check the dimension (1 to 524,288; beyond it they
// return null at once and log "Invalid vector dimension") and, on disk, the
// directory and the stored index; they lay out nothing. The first add, query
// session or query lays out the index's stores, each reserving address space
// for a chunk of setAllocationUnits vectors, and further chunks as it grows;
// an on-disk index writes its chunk files that size. A store's chunk holds a
// power of two of vectors, the units rounded up. The default units are
// 1,000,000 (about 235 MB for dimension 16, 680 MB for dimension 128), or,
// where the chunks of all the stores together would pass 4 GiB, the largest
// power of two that keeps them within it (2 to 4 GiB from dimension 983
// on). An in-memory index takes fewer units, the largest power of two that
// fits, when its chunks would pass its memory budget (80 % of the memory
// available at the layout, or all but 4 GB of it when that is more); units
// set for an on-disk index are kept. An address-space shortage (ulimit -v)
// or a disk that cannot hold the chunk files shows at the layout, not in the
// factory: the index stays empty, addVector returns 0 and addVectors {0, 0},
// "vector allocation failed" is logged, createQuerySession returns null and
// query -1. Fewer allocation units, set before the first add or query,
// reserve less at a time.
//
// Threads: adds to one index take turns: an add from another thread while an
// add or batch is in progress (an index listener's, say) waits until it has
// ended, so a batch's rows always have the consecutive ids it returns; add
// from one thread at a time to keep the order of your own adds. Queries may
// run from any number of threads, one query in flight per session: a session
// is driven by one caller at a time, and a query(), more() or refine() made
// while another of the same session is in flight or still starting (from
// another thread) is refused with -1, never queued, and leaves that one
// alone. A bulk query's starts take turns instead: a query() made while
// another of the same bulk query runs waits for it (see ZolvexBulkQuery).
// Listener callbacks run on the library's own threads; the index listener
// also on the adding thread when its add or batch ends, and on the
// registering thread when the target is met already. A listener call that
// throws is caught where the library called it and logged ("Error detected
// when calling ..."); the work goes on as if the call had returned (a filter
// call then keeps its candidate), as for a Python listener that raises.
#ifndef ZOLVEX_H
#define ZOLVEX_H

#include <stdint.h>

// Id written into bulk-query rows that found fewer than k results.
#define ZOLVEX_NO_ID 0xFFFFFFFFu

// The interface version ZolvexInterfaceVersion() returns.
#define ZOLVEX_INTERFACE_VERSION 1

struct zolvex_results_s {
    int32_t count;
    int32_t alloced;
    int32_t merge_index;
    uint32_t* ids;
    float* dists;
};

struct zolvex_result_ids_s {
    int32_t count;    // ids per query
    int32_t outputs;  // queries whose rows follow one another; 1 for a single query
    int32_t alloced;
    uint32_t* ids;
};

struct zolvex_result_dists_s {
    int32_t count;
    int32_t alloced;
    float* dists;
};

struct zolvex_float_s {
    int32_t count;
    int32_t alloced;
    float* data;
};

// First and last id of a batch of adds, both included; {0, 0} when none was added.
struct zolvex_ids_s {
    uint32_t start;
    uint32_t end;
};

struct zolvex_sharconf_s {
    uint32_t total;
    uint32_t id;
    char* path;
};

class Zolvex;
class ZolvexQuery;
class ZolvexBulkQuery;

// Registered with a count, called once that many vectors are indexed; with
// count 0, once every vector added is indexed and no add or batch is still
// adding (a batch is told of at its end, not while indexing keeps up with
// it). With setThreads(0) a count met during a batch is told of at the
// batch's end too. A vector the listener adds takes an id after the rows of
// any batch in progress (on an indexing thread its add waits for the batch). One-shot: register again for a further call. A registration whose
// target is met already is called at once (not on an index with nothing
// indexed); one made from inside the listener's own call is called only for
// vectors indexed after the call it was made in, and never inside it. It may
// destroy the index: an add or batch in progress then stops and returns the
// ids it added, and the index is released once it has. Destroying an index
// drops its registration and waits for a call running on another thread.
class ZolvexIndexListener {
public:
    virtual ~ZolvexIndexListener() {}
    virtual void ZolvexOnIndexUpdate(Zolvex* index, uint32_t indexed, uint32_t added) = 0;
};

class ZolvexQueryListener {
public:
    virtual ~ZolvexQueryListener() {}
    // Non-zero excludes the candidate `id` from the answer. Called on search
    // threads, possibly several at once for one query, at most once per id
    // and query (or page of more). The search walks on through excluded
    // candidates to the ones it may answer, so a filter that keeps few makes
    // a query walk further (one that rejects everything: once through the
    // index).
    virtual int ZolvexOnFilter(ZolvexQuery* query, uint32_t id) {
        (void)query;
        (void)id;
        return 0;
    }
    // The query has completed; its results can be read.
    virtual void ZolvexOnResult(ZolvexQuery* query) = 0;
};

class ZolvexBulkQueryListener {
public:
    virtual ~ZolvexBulkQueryListener() {}
    virtual void ZolvexOnResult(ZolvexBulkQuery* bulk) = 0;
};

class ZolvexQuery {
public:
    virtual ~ZolvexQuery() {}
    // Ends the session: from then on every query(), more() and refine() is
    // refused with -1. It waits for a start under way, for the query in
    // flight (whose listener is still called) and for listener calls running
    // on other threads, then releases the session. Called from inside one of
    // the session's own listener calls (result or filter), it cannot wait for
    // that call: the query in flight is dropped (no further result call; the
    // filter is not called again), the session's calls on other threads are
    // waited for, and the session is released once that call (for a filter
    // call, the search that made it) has returned. The object is not to be
    // used after destroy().
    virtual void destroy() = 0;
    virtual Zolvex* getParent() = 0;
    virtual int get_objid() = 0;
    virtual uint32_t getSessionId() = 0;
    virtual void* getObject() = 0;
    virtual void setObject(void* object) = 0;
    virtual void setListener(ZolvexQueryListener* listener, int enableFilter = 0) = 0;
    virtual void setUserData(void* data) = 0;
    virtual void* getUserData() = 0;
    // Search breadth of the session's queries: 0 to 65,535, else -1 and the
    // radius stays. 0, or anything below k, searches k wide (at least the
    // index's neighbour count); the index's own radius is not used.
    virtual int setRadius(int radius) = 0;
    // Starts a query for the k nearest (k < 1: 10). It first waits until every
    // vector added before the call is indexed (so a query right after a large
    // batch waits for that batch's indexing; vectors other threads add while
    // it waits are not waited for, so it returns under a steady ingest), then
    // returns at once: 0, or -1 when refused (wrong dim, k above 32,767, a
    // query of this session in flight or starting, nothing indexed). more()
    // and refine() do not wait.
    virtual int query(const float* vector, int dim, int k) = 0;
    // The k nearest vectors not yet answered since the last query(): no id
    // comes twice, and paging on returns every vector the search reaches
    // before an answer comes back empty. A page costs about what the first
    // pages cost however far the paging has gone; the session keeps what
    // the paging has passed (a few dozen bytes for each vector it has met)
    // until its next query() or refine(). -1 before any query and after a
    // refused one, as for refine.
    virtual int more() = 0;
    // Searches again around the last answer (its ids may come again).
    virtual int refine() = 0;
    // Excludes `id` from every later answer of this session.
    virtual int filter(uint32_t id) = 0;
    // These wait until the query in flight has completed.
    virtual zolvex_results_s* getResults(int copy) = 0;
    virtual zolvex_result_ids_s* getResultIds(int copy = 0) = 0;
    virtual zolvex_result_dists_s* getResultDists(int copy = 0) = 0;
};

class ZolvexBulkQuery {
public:
    virtual ~ZolvexBulkQuery() {}
    // Ends the bulk query: from then on every query() is refused with -1. It
    // waits for a query() under way, for the query in flight (which completes
    // and calls the listener) and for listener calls running on other
    // threads, then releases everything. Called from inside its own listener
    // call, it cannot wait for that call: the query in flight still completes
    // and its listener call returns before destroy() does, and everything is
    // released once the calling listener call has returned. The object is not
    // to be used after destroy().
    virtual void destroy() = 0;
    virtual int get_objid() = 0;
    virtual void setListener(ZolvexBulkQueryListener* listener) = 0;
    virtual void setUserData(void* data) = 0;
    virtual void* getUserData() = 0;
    // As a query session's: 0 to 65,535, else -1 and the radius stays.
    virtual int setRadius(int radius) = 0;
    // Answers `count` vectors laid out one after another. With a listener it
    // returns at once and the listener is called once, after every row is
    // written; without one it returns once most rows are done. 0, or -1 for
    // k above 32,767, when every row was refused, or once destroy() has
    // begun. Every row waits as query() does, for the vectors added before
    // this call. Starts take turns: a query() made (from any thread) while
    // another of this bulk query is starting or in flight, or while the
    // listener call of the last one runs, first waits for it to complete
    // and for that call to return (a query() from inside that very call does
    // not wait for the call). It never waits for itself: on one of the
    // library's threads the waiting call runs the rows' searches itself.
    virtual int query(const float* vectors, int count, int dim, int k) = 0;
    // count x k ids (rows in query order, ZOLVEX_NO_ID where a row found
    // fewer than k) of the last query; always a malloc'ed copy (alloced 1)
    // whose ids the receiver frees, also before any query (count and outputs
    // 0). Waits for completion; null only when the copy cannot be had. The
    // record is the calling thread's own, until its next getResultIds() on
    // this bulk query: threads asking at once never share one.
    virtual zolvex_result_ids_s* getResultIds(int copy) = 0;
    virtual void printResults() = 0;
};

class Zolvex {
public:
    enum DistanceType { L2Square = 0, L2 = 1, Cosine = 2, InnerProduct = 3, L1 = 4 };
    static const int Unnormalized = 0;
    static const int Normalized = 1;

    virtual ~Zolvex() {}
    virtual int getId() = 0;
    // Stops the index's threads, waiting for listener calls running on other
    // threads, and releases it: once it returns, an on-disk index's files
    // are closed and unlocked, so its name can be opened again. Called from
    // a listener's call on one of the library's threads, or from an index
    // listener's call inside an add, it cannot wait for that call: it returns
    // at once, and the index is released once the call (or the add) has
    // returned; until then its files stay open and an opening of its name
    // gives null.
    virtual void destroy() = 0;
    virtual void* getObject() = 0;
    virtual void setObject(void* object) = 0;
    virtual void* get_base(int type) = 0;
    virtual void this_is_preproduction_software(int agree) = 0;
    virtual void validateParameters(int validate) = 0;
    virtual void setIndexListener(ZolvexIndexListener* listener, uint32_t count = 0) = 0;
    // Flushes every file-backed store of the process not flushed for `interval` seconds.
    virtual void syncToDisk(uint32_t interval) = 0;
    // Vectors per chunk of each store (0: the default; see Memory above).
    virtual void setAllocationUnits(uint32_t units) = 0;
    // On-disk indexes: RAM cache, 1..99 percent of the memory budget, else bytes.
    virtual void enableDiskCache(uint64_t size) = 0;
    virtual void testDiskPerformance(const char* path, uint32_t block_size, uint32_t file_size, int duration,
                                     int forced) = 0;
    virtual void enableHugePages(int enable) = 0;
    virtual void setNUMANode(int node) = 0;
    virtual void setQuantization(int algo) = 0;
    virtual void setQuantizationThreshold(float threshold) = 0;
    // Number of partitions (1 to 16); before the first add or query only.
    virtual void setPatternProbes(int probes) = 0;
    // Neighbours per vector are twice this; 1 to 512, else -1. Before the
    // first add or query only: a different size later returns -1.
    virtual int setConstellationSize(int size) = 0;
    // Breadth of the searches that link each added vector into the graph
    // (queries take theirs from their session); 1 to 65,535, else -1.
    virtual int setRadius(int radius, int level = -1) = 0;
    // Indexing threads (default: the machine's CPUs less one, at least 4,
    // whatever CPUs the process may run on); 0 indexes inline in the adding
    // thread. Threads start with adds and poll every 200 us until 2 s after
    // the last add; inline indexing has no idle cost.
    virtual void setThreads(int threads) = 0;
    // Search threads (default: the machine's CPUs) and their queue limit.
    virtual void setQueryThreads(int threads, int maxqueue) = 0;
    virtual void setIndexOptimization(int val) = 0;
    virtual void setSearchOptimization(int val) = 0;
    // L2Square (the default), L2 or InnerProduct; Cosine ranks as
    // InnerProduct (normalize() what you add and query); L1 is not supported
    // (logged, unchanged). Fixed once the index holds vectors: another type is
    // logged and ignored, the same one again changes nothing (calls from
    // several threads at once disturb no add or query).
    virtual void setDistanceType(Zolvex::DistanceType distance_type) = 0;
    virtual void setMipsMode() = 0;
    virtual void setNormalize(int enable) = 0;
    virtual void enableDuplicateDetection(int level) = 0;
    virtual int isIndexed(const float* vector) = 0;
    virtual int isDuplicate(const float* vector, float threshold) = 0;
    virtual void setDuplicateThreshold(int enable, float threshold, int overwrite) = 0;
    // Returns the new vector's id; 0 also when nothing was stored (see the log).
    // A vector holding a NaN takes its id like any other, but is kept out of
    // the graph and of every answer, page and result (logged): deleting or
    // undeleting it changes nothing, a reopened index keeps it out, and
    // distance() to it is NaN. A vector too short to normalise (all zeros,
    // denormal components) is stored and answered like any other.
    virtual int addVector(const float* vector, int dim = 0, uint64_t mask = 0) = 0;
    // Adds count rows in order and stops at the first row that cannot be
    // stored (logged; for instance no space for the index's files): the rest
    // are not added. Returns the ids of the first and last row added, which
    // are consecutive; {0, 0} when none was (also the answer of a one-row
    // batch that got id 0). A row holding a NaN does not stop the batch: it
    // takes its id and is kept out of every answer, as addVector says.
    virtual zolvex_ids_s addVectors(const float* vectors, int count, int dim = 0) = 0;
    virtual void deleteVector(uint32_t id, int undelete = 0) = 0;
    virtual void deleteVectors(const uint32_t* ids, int count, int undelete = 0) = 0;
    // Blocks until every vector added before the call is indexed (a reopened
    // index's unfinished work included). Vectors other threads add while it
    // waits are not waited for: under a steady ingest it returns once the
    // backlog it found is indexed, though more may be waiting by then. With
    // setThreads(0) adds index before they return, and it returns at once.
    virtual void waitForIndexReady() = 0;
    // 1 when every vector added so far is indexed (always with setThreads(0)).
    virtual int isIndexReady() = 0;
    // On-disk indexes (for tests): destroy() then removes the index's files,
    // all of them before another opening of the name can begin. A removal cut
    // short (a kill) is finished by the next opening, which starts afresh; in
    // a directory whose files cannot be removed the index stays whole (logged).
    virtual void destroyIndexOnDelete(int destroy) = 0;
    // `count`: answers to make room for (below 1: 10), the room growing with
    // k later. Null for a radius outside 0 to 65,535 (see
    // ZolvexQuery::setRadius), a count above 32,767 (no query takes more), or
    // memory that cannot be laid out or had (see Memory above).
    virtual ZolvexQuery* createQuerySession(int radius = 0, int count = 0) = 0;
    virtual ZolvexBulkQuery* createBulkQuerySession(int radius = 0) = 0;
    virtual ZolvexQuery* getQuerySession(uint32_t sid) = 0;
    virtual float distance(const float* a, const float* b) = 0;
    // Distance of stored vector `id` to v; NaN when `id` names no stored
    // vector (an id not handed out yet, or one whose add failed) and for a
    // vector holding a NaN.
    virtual float distance(uint32_t id, const float* v) = 0;
    virtual void normalize(float* v_inplace, int dim) = 0;
};

// Process-wide helpers; one object, never freed.
class ZolvexUtils {
public:
    virtual void printMemoryUsage(const char* name, int level = 0) = 0;
    virtual int deleteFiles(const char* directory, int ageinseconds, const char* extension, int reverse) = 0;
    virtual uint32_t getRandom32() = 0;
    virtual uint32_t getRandom32Max(uint32_t max) = 0;
    virtual uint64_t getRandom64() = 0;
    virtual double getRandom() = 0;
};

#ifndef ZOLVEX_EXPORT
#define ZOLVEX_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// An in-memory index of dimension dim; null for a dimension below 1 or above
// 524,288, or on a single-CPU machine. Memory is laid out later (see Memory
// above).
ZOLVEX_EXPORT Zolvex* ZolvexInstance(int dim);
// Creates or reopens index `name` (null: the default) under `dir` (null: the
// per-user application-data directory). Null for what ZolvexInstance
// refuses, an unusable name or directory, a block file that cannot be made
// or opened (or is open already: in this process, under any path that
// reaches it, or in another), or a stored index of another dimension. The
// index's lock belongs to the process (a POSIX record lock): no child
// process holds it, and a child opens the index once this process has
// destroyed it; a descriptor the caller opens on the block file and closes
// gives the lock up.
ZOLVEX_EXPORT Zolvex* ZolvexOnDiskInstance(int dim, const char* dir, const char* name);
ZOLVEX_EXPORT ZolvexUtils* ZolvexUtilsInstance();
ZOLVEX_EXPORT int ZolvexInterfaceVersion();
// Entry point when the library file is run as a program.
ZOLVEX_EXPORT void zolvex_info();
}

#endif
