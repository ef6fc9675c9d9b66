// The index object, the utilities singleton and the exported factories.
//
// ZolvexImpl forwards every public operation to one engine call after
// checking its arguments; it owns its index record and releases it in its
// destructor (zolvex_free). Every object gets an id from the process-wide
// instance table. ZolvexUtilsIml is a process-wide singleton, never freed.
#pragma once

#include <stdint.h>

#include "engine/ann/instance.h"
#include "engine/atomic_word.h"
#include "zolvex.h"

// A declaration is enough here, since this header only holds a pointer to the record; code that
// reads its fields includes engine/record.h.
struct hnsw_s;

// Methods such as addVector and distance read base without a null test. An object whose
// constructor left base null must therefore be deleted before anyone uses it, which make_index
// does.
class ZolvexImpl : public Zolvex {
public:
    ZolvexImpl(int dim, const char* path, const char* name);
    ~ZolvexImpl() override;

    int getId() override { return (int)instance_id; }
    // The object must come from new, as it does in the factories, and must not be touched
    // afterwards. Destroy its query sessions first: their destructors still pass this index's base
    // to the engine.
    void destroy() override { delete this; }
    // The caller's own pointer, handed back as it was set; it is neither read nor freed here.
    void* getObject() override { return object; }
    void setObject(void* o) override { object = o; }
    void* get_base(int type) override {
        (void)type;
        return base;
    }
    // Passing 0 makes addVectors return the pair 0, 0 without adding anything; the value starts at
    // 1.
    void this_is_preproduction_software(int agree) override { agreed = agree; }
    void validateParameters(int validate) override;
    void setIndexListener(ZolvexIndexListener* listener, uint32_t count = 0) override;
    void syncToDisk(uint32_t interval) override;
    void setAllocationUnits(uint32_t units) override;
    void enableDiskCache(uint64_t size) override;
    void testDiskPerformance(const char* path, uint32_t block_size, uint32_t file_size, int duration,
                             int forced) override;
    void enableHugePages(int enable) override;
    void setNUMANode(int node) override;
    void setQuantization(int algo) override { (void)algo; }
    void setQuantizationThreshold(float threshold) override { (void)threshold; }
    void setPatternProbes(int probes) override;
    int setConstellationSize(int size) override;
    int setRadius(int radius, int level = -1) override;
    void setThreads(int threads) override;
    void setQueryThreads(int threads, int maxqueue) override;
    void setIndexOptimization(int val) override { (void)val; }
    void setSearchOptimization(int val) override { (void)val; }
    void setDistanceType(Zolvex::DistanceType distance_type) override;
    void setMipsMode() override;
    void setNormalize(int enable) override;
    void enableDuplicateDetection(int level) override;
    int isIndexed(const float* vector) override;
    int isDuplicate(const float* vector, float threshold) override {
        (void)vector;
        (void)threshold;
        return 0;
    }
    void setDuplicateThreshold(int enable, float threshold, int overwrite) override;
    int addVector(const float* vector, int dim = 0, uint64_t mask = 0) override;
    zolvex_ids_s addVectors(const float* vectors, int count, int dim = 0) override;
    void deleteVector(uint32_t id, int undelete = 0) override;
    void deleteVectors(const uint32_t* ids, int count, int undelete = 0) override;
    void waitForIndexReady() override;
    int isIndexReady() override;
    void destroyIndexOnDelete(int destroy) override;
    // The defaults of 0 pass the checks in createQuerySession and go on to the engine as they are.
    ZolvexQuery* createQuerySession(int radius = 0, int count = 0) override;
    ZolvexBulkQuery* createBulkQuerySession(int radius = 0) override;
    ZolvexQuery* getQuerySession(uint32_t sid) override;
    float distance(const float* a, const float* b) override;
    float distance(uint32_t id, const float* v) override;
    void normalize(float* v_inplace, int dim) override;

    uint32_t get_instance_id() { return instance_id; }
    // Read by the index-ready callback on an indexing thread while the
    // caller may register again.
    ZolvexIndexListener* getIndexListener() {
        return atomic_word<ZolvexIndexListener*>(index_listener).load(std::memory_order_acquire);
    }
    static ZolvexImpl* get_from_instance_id(uint32_t id);

    static InstanceManager<ZolvexImpl> s_instance_manager;

    // Set once in the constructor and released in the destructor. Query and bulk query objects
    // hold copies of this pointer, but do not own the record.
    hnsw_s* base;
    int agreed;
    // Starts at 1. Besides being passed to the engine, 0 allows the instance id to be issued again
    // after destruction.
    int validate;
    // Not owned: the listener must outlive its registration. After construction, access it only
    // through atomic_word, since an indexing thread may load it while the caller stores another.
    ZolvexIndexListener* index_listener;
    // Kept for the whole life of the object, even if the table could not grow and has no entry for
    // it.
    uint32_t instance_id;
    void* object;
};

class ZolvexUtilsIml : public ZolvexUtils {
public:
    ZolvexUtilsIml();
    void printMemoryUsage(const char* name, int level = 0) override;
    int deleteFiles(const char* directory, int ageinseconds, const char* extension, int reverse) override;
    uint32_t getRandom32() override;
    uint32_t getRandom32Max(uint32_t max) override;
    uint64_t getRandom64() override;
    double getRandom() override;

    // Written once, inside the call_once of createZolvexUtilsInstance. Fetch it through that
    // function, which also orders the write before the read; before the first call it is null.
    static ZolvexUtilsIml* _instance;
};

// Both index factories return null on failure. A returned object belongs to the caller, who ends
// it with destroy().
Zolvex* createZolvexInstance(int dim);
Zolvex* createZolvexOnDiskInstance(int dim, const char* dir, const char* name);
ZolvexUtils* createZolvexUtilsInstance();

// The plain callback the index listener is reached through.
void zolvex_index_ready_callback(void* ctx, uint32_t indexed, uint32_t added);
