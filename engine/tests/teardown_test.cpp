// Teardown of on-disk indexes: destroy-on-delete removes exactly the
// index's own files, and another index of the same directory whose name
// begins with the first one's stays whole.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/tests/index_fixture.h"
#include "search_fixture.h"

namespace fs = std::filesystem;

namespace {

const int kDim = 8, kCount = 700;

std::set<std::string> files_under(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.insert(e.path().string());
    return out;
}

bool belongs_to(const std::string& path, const std::string& name) {
    std::string f = fs::path(path).filename().string();
    return f.rfind(name + ".", 0) == 0 || f.rfind(name + "-", 0) == 0;
}

Zolvex* open_index(const std::string& dir, const char* name) {
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.c_str(), name);
    if (z) z->setAllocationUnits(256);  // several chunk files per store
    return z;
}

}  // namespace

TEST(Teardown, DestroyOnDeleteLeavesOtherIndexWhole) {
    char tmpl[] = "/tmp/zolvex-teardown-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    std::vector<float> va = sfx::uniform(kCount, kDim, 1), vb = sfx::uniform(kCount, kDim, 2);

    Zolvex* a = open_index(dir, "a");
    Zolvex* b = open_index(dir, "a-b");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ((uint32_t)kCount - 1, a->addVectors(va.data(), kCount, kDim).end);
    ASSERT_EQ((uint32_t)kCount - 1, b->addVectors(vb.data(), kCount, kDim).end);
    a->waitForIndexReady();
    b->waitForIndexReady();
    b->destroy();

    std::set<std::string> before = files_under(dir);
    std::set<std::string> of_a, of_b;
    for (const std::string& f : before) (belongs_to(f, "a-b") ? of_b : of_a).insert(f);
    ASSERT_GE(of_b.size(), 5u) << "a block file and chunk files";
    ASSERT_GE(of_a.size(), 5u);
    for (const std::string& f : of_a) EXPECT_TRUE(belongs_to(f, "a")) << f;

    a->destroyIndexOnDelete(1);
    a->destroy();
    EXPECT_EQ(of_b, files_under(dir)) << "destroying index a must remove its own files and only those";

    // a-b reopens with every vector.
    b = ZolvexOnDiskInstance(kDim, dir.c_str(), "a-b");
    ASSERT_NE(nullptr, b);
    ZolvexQuery* q = b->createQuerySession();
    for (uint32_t id = 0; id < kCount; id++) ASSERT_EQ(0.0f, b->distance(id, &vb[(size_t)id * kDim])) << id;
    EXPECT_TRUE(isnan(b->distance((uint32_t)kCount, &vb[0])));
    std::vector<uint32_t> got = sfx::ask(q, &vb[(size_t)77 * kDim], kDim, 10);
    ASSERT_EQ(10u, got.size());
    EXPECT_EQ(77u, got[0]);
    q->destroy();
    b->destroyIndexOnDelete(1);
    b->destroy();
    EXPECT_TRUE(files_under(dir).empty());
    fs::remove_all(dir);
}

// Reopened and destroyed before any add or query: the stores were never
// opened in this process, and their chunk files go all the same.
TEST(Teardown, DestroyOnDeleteRemovesFilesOfStoresNeverOpened) {
    ixf::TempDir tmp;
    const std::string dir = tmp.path;
    std::vector<float> va = sfx::uniform(500, kDim, 3), vb = sfx::uniform(kCount, kDim, 4);
    Zolvex* a = open_index(dir, "a");
    Zolvex* b = open_index(dir, "a-b");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(499u, a->addVectors(va.data(), 500, kDim).end);
    ASSERT_EQ((uint32_t)kCount - 1, b->addVectors(vb.data(), kCount, kDim).end);
    a->waitForIndexReady();
    b->waitForIndexReady();
    a->destroy();
    b->destroy();
    std::set<std::string> of_b;
    for (const std::string& f : files_under(dir))
        if (belongs_to(f, "a-b")) of_b.insert(f);

    a = ZolvexOnDiskInstance(kDim, dir.c_str(), "a");
    ASSERT_NE(nullptr, a);
    a->destroyIndexOnDelete(1);
    a->destroy();
    EXPECT_EQ(of_b, files_under(dir)) << "every file of a goes, and only those";

    // A new index of that name starts empty.
    a = open_index(dir, "a");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, a->addVector(&va[0], kDim));
    a->destroyIndexOnDelete(1);
    a->destroy();
    EXPECT_EQ(of_b, files_under(dir));

    b = ZolvexOnDiskInstance(kDim, dir.c_str(), "a-b");
    ASSERT_NE(nullptr, b);
    for (uint32_t id = 0; id < kCount; id += 50) EXPECT_EQ(0.0f, b->distance(id, &vb[(size_t)id * kDim])) << id;
    b->destroy();
}
