// Teardown of on-disk indexes: destroy-on-delete removes exactly the
// index's own files (those a restore set aside included), and another index
// of the same directory whose name begins with the first one's stays whole.
// The removal holds the name until its last file is gone: another process
// opening the name meanwhile is refused, a kill at any step of it leaves a
// name that opens afresh, and a directory where nothing can be removed
// leaves the index whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/record.h"
#include "engine/teardown.h"
#include "engine/tests/index_fixture.h"
#include "runtime/strutil.h"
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

// ---- removal under way: another opener, a kill, files set aside ----

namespace {

const char* kRoleVar = "ZOLVEX_TEARDOWN_ROLE";
const char* kName = "rm";
const int kOwnVectors = 200, kSecondVectors = 500;

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    for (size_t q; (q = s.find('|', p)) != std::string::npos; p = q + 1) out.push_back(s.substr(p, q - p));
    out.push_back(s.substr(p));
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits (bounded) for a file to appear.
bool await_file(const std::string& path, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(1000);
    }
    return true;
}

void touch(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

// The index every removal starts from: several chunk files in each store.
Zolvex* build_index(const std::string& dir) {
    Zolvex* z = open_index(dir, kName);
    if (!z) return nullptr;
    z->setAllocationUnits(128);
    std::vector<float> v = sfx::uniform(kOwnVectors, kDim, 11);
    if (z->addVectors(v.data(), kOwnVectors, kDim).end != (uint32_t)kOwnVectors - 1) return nullptr;
    z->waitForIndexReady();
    return z;
}

// Hook settings of the removing child.
unsigned g_at_step;
std::string g_sync_dir;
unsigned g_steps;

// Builds the index and destroys it with its files; the hook counts the
// steps, kills this process at one, or pauses there until told to go on.
int removing_child(const std::string& how, const std::string& dir, unsigned step, const std::string& sync) {
    Zolvex* z = build_index(dir);
    if (!z) return 10;
    g_at_step = step;
    g_sync_dir = sync;
    if (how == "count") zolvex_removal_hook = [](unsigned s) { g_steps = s + 1; };
    if (how == "kill")
        zolvex_removal_hook = [](unsigned s) {
            if (s == g_at_step) raise(SIGKILL);
        };
    if (how == "pause")
        zolvex_removal_hook = [](unsigned s) {
            if (s != g_at_step) return;
            touch(g_sync_dir + "/paused");
            if (!await_file(g_sync_dir + "/go", 60)) abort();
        };
    z->destroyIndexOnDelete(1);
    z->destroy();
    if (how == "count") printf("removal steps: %u\n", g_steps);
    return how == "count" ? (int)g_steps : 0;
}

// Another process opening the name while the removal is under way: 1 when
// refused, 0 when it opened, added its vectors and closed.
int second_opener(const std::string& dir) {
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.c_str(), kName);
    if (!z) return 1;
    z->setAllocationUnits(64);
    std::vector<float> v = sfx::uniform(kSecondVectors, kDim, 12);
    if (z->addVectors(v.data(), kSecondVectors, kDim).end != (uint32_t)kSecondVectors - 1) return 11;
    z->waitForIndexReady();
    z->destroy();
    return 0;
}

// The name opens: with the second opener's vectors when it got in, else
// empty; either way it takes adds, and then goes for the next round.
void check_name(const std::string& dir, bool second_got_in) {
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.c_str(), kName);
    ASSERT_NE(nullptr, z) << "the name does not open";
    hnsw_s* h = ixf::record_of(z);
    const uint32_t expect = second_got_in ? kSecondVectors : 0;
    EXPECT_EQ(expect, h->added);
    if (second_got_in) {
        std::vector<float> v = sfx::uniform(kSecondVectors, kDim, 12);
        int differ = 0;
        for (uint32_t id = 0; id < (uint32_t)kSecondVectors; id++) differ += !(z->distance(id, &v[(size_t)id * kDim]) == 0.0f);
        EXPECT_EQ(0, differ) << "the second opener's vectors are not all there";
    }
    std::vector<float> more = sfx::uniform(10, kDim, 13);
    EXPECT_EQ(expect + 9, z->addVectors(more.data(), 10, kDim).end);
    z->destroy();
    z = ZolvexOnDiskInstance(kDim, dir.c_str(), kName);
    ASSERT_NE(nullptr, z);
    EXPECT_EQ(expect + 10, ixf::record_of(z)->added);
    z->destroyIndexOnDelete(1);
    z->destroy();
}

// Without the right to remove files from the index directory (dropped from
// root to another user first): the destroy leaves the index whole and
// unmarked, and says why.
int readonly_removal(const std::string& dir) {
    const std::string index_dir = dir + "/brimto-zolvex/0";
    if (geteuid() == 0) {
        const uid_t nobody = 65534;
        for (const std::string& p : {dir, dir + "/brimto-zolvex", index_dir})
            if (chown(p.c_str(), nobody, nobody) != 0) return 20;
        for (const std::string& f : files_under(dir))
            if (chown(f.c_str(), nobody, nobody) != 0) return 21;
        if (setgid(nobody) != 0 || setuid(nobody) != 0) return 22;
    }
    Zolvex* z = ZolvexOnDiskInstance(kDim, dir.c_str(), kName);
    if (!z) return 23;
    if (chmod(index_dir.c_str(), 0555) != 0) return 24;
    z->destroyIndexOnDelete(1);
    z->destroy();
    chmod(index_dir.c_str(), 0755);
    return 0;
}

int run_role(const std::string& arg) {
    std::vector<std::string> a = split(arg);
    if (a[0] == "count" || a[0] == "kill" || a[0] == "pause")
        return removing_child(a[0], a[1], (unsigned)atoi(a[2].c_str()), a.size() > 3 ? a[3] : "");
    if (a[0] == "second") return second_opener(a[1]);
    if (a[0] == "readonly") return readonly_removal(a[1]);
    if (a[0] == "reopen-kill") {
        // The opening that finishes a removal is killed in it, too.
        zolvex_removal_hook = [](unsigned) { raise(SIGKILL); };
        Zolvex* z = ZolvexOnDiskInstance(kDim, a[1].c_str(), kName);
        if (z) z->destroy();
        return 0;
    }
    if (a[0] == "check") {
        check_name(a[1], a[2] == "1");
        return ::testing::Test::HasFailure() ? 1 : 0;
    }
    return 99;
}

// A child running one role; its exit code, or minus the signal that ended it.
int role(const std::string& arg) {
    pid_t pid = ixf::spawn_self(kRoleVar, arg);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

unsigned removal_steps(const std::string& dir) {
    const int n = role("count|" + dir + "|0");
    return n > 0 && n < 100 ? (unsigned)n : 0;
}

bool no_files_of(const std::string& dir, const std::string& name) {
    for (const std::string& f : files_under(dir))
        if (belongs_to(f, name)) return false;
    return true;
}

}  // namespace

// A kill at any step of the removal leaves a name that opens (and starts
// afresh) rather than a record whose files are gone.
TEST(Teardown, KillAtAnyStepOfTheRemovalLeavesANameThatOpens) {
    if (const char* arg = getenv(kRoleVar)) {
        int rc = run_role(arg);
        fflush(stdout);
        _exit(rc);
    }
    ixf::TempDir tmp;
    const unsigned steps = removal_steps(tmp.path);
    ASSERT_GE(steps, 2u);
    EXPECT_TRUE(no_files_of(tmp.path, kName));
    for (unsigned s = 0; s < steps; s++) {
        ASSERT_EQ(-SIGKILL, role("kill|" + tmp.path + "|" + std::to_string(s))) << "step " << s;
        if (s % 3 == 1) {
            EXPECT_EQ(-SIGKILL, role("reopen-kill|" + tmp.path)) << "step " << s;
        }
        EXPECT_EQ(0, role("check|" + tmp.path + "|0")) << "killed at removal step " << s << " of " << steps;
        EXPECT_TRUE(no_files_of(tmp.path, kName)) << s;
    }
}

// Another process opening the name while the removal is under way is
// refused, or (once every file of the index is gone) makes a new index that
// the removal does not touch.
TEST(Teardown, OpeningDuringTheRemovalNeverLosesTheNewIndex) {
    if (const char* arg = getenv(kRoleVar)) {
        int rc = run_role(arg);
        fflush(stdout);
        _exit(rc);
    }
    ixf::TempDir tmp;
    const std::string sync = tmp.path + "/sync", dir = tmp.path + "/data";
    ASSERT_EQ(0, mkdir(sync.c_str(), 0755));
    const unsigned steps = removal_steps(dir);
    ASSERT_GE(steps, 2u);
    int got_in = 0, refused = 0;
    for (unsigned s = 0; s < steps; s++) {
        unlink((sync + "/paused").c_str());
        unlink((sync + "/go").c_str());
        pid_t a = ixf::spawn_self(kRoleVar, "pause|" + dir + "|" + std::to_string(s) + "|" + sync);
        ASSERT_GT(a, 0);
        bool paused = false;
        for (int i = 0; i < 60000 && !paused; i++) {
            paused = exists(sync + "/paused");
            int status;
            if (!paused && waitpid(a, &status, WNOHANG) == a) {
                a = -1;
                break;
            }
            if (!paused) usleep(1000);
        }
        ASSERT_TRUE(paused) << "the removing child did not reach step " << s;
        const int second = role("second|" + dir);
        EXPECT_TRUE(second == 0 || second == 1) << "second opener: " << second;
        got_in += second == 0;
        refused += second == 1;
        touch(sync + "/go");
        EXPECT_EQ(0, ixf::wait_child(a)) << "step " << s;
        EXPECT_EQ(0, role("check|" + dir + "|" + (second == 0 ? "1" : "0")))
            << "second opener " << (second == 0 ? "got in" : "refused") << " at removal step " << s << " of " << steps;
    }
    // Refused while the removal holds the name; in once its last file is gone.
    EXPECT_GT(refused, 0);
    EXPECT_GT(got_in, 0);
}

// Chunk files that a restore set aside as damaged ("<file>.bad<n>") are the
// index's own and go with it.
TEST(Teardown, DestroyOnDeleteRemovesChunkFilesSetAside) {
    ixf::TempDir tmp;
    Zolvex* z = open_index(tmp.path, kName);
    ASSERT_NE(nullptr, z);
    std::vector<float> v = sfx::uniform(kCount, kDim, 5);
    ASSERT_EQ((uint32_t)kCount - 1, z->addVectors(v.data(), kCount, kDim).end);
    z->waitForIndexReady();
    z->destroy();
    // Overwrite chunk 1 of the vectors and of the lists (neither is the
    // last): each is set aside and replaced when the stores are restored.
    int zeroed = 0;
    const uint32_t slots[] = {4 * kDim, 33 * 4};
    for (int pool = 1; pool <= 2; pool++) {
        char a[16], b[16];
        string_hex_compress(((uint64_t)slots[pool - 1] << 32) + 256, 1, a);
        string_hex_compress(((uint64_t)pool << 32) + 1, 1, b);
        const std::string f = tmp.path + "/brimto-zolvex/0/" + kName + "-" + a + "-" + b + ".zolvex";
        struct stat st;
        ASSERT_EQ(0, stat(f.c_str(), &st)) << f;
        std::string junk((size_t)st.st_size, '\x01');
        int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)junk.size(), pwrite(fd, junk.data(), junk.size(), 0));
        close(fd);
        zeroed++;
    }
    ASSERT_GT(zeroed, 0);
    z = ZolvexOnDiskInstance(kDim, tmp.path.c_str(), kName);
    ASSERT_NE(nullptr, z);
    ZolvexQuery* q = z->createQuerySession();  // lays the stores out: the restore sets the chunks aside
    ASSERT_NE(nullptr, q);
    q->destroy();
    int aside = 0;
    for (const std::string& f : files_under(tmp.path)) aside += f.find(".bad") != std::string::npos;
    ASSERT_GT(aside, 0) << "no chunk file was set aside";
    z->destroyIndexOnDelete(1);
    z->destroy();
    EXPECT_TRUE(files_under(tmp.path).empty());
}

// Destroy-on-delete in a directory whose files cannot be removed: nothing
// is marked or removed, and the index opens whole.
TEST(Teardown, DestroyOnDeleteWhereNothingCanBeRemovedLeavesTheIndexWhole) {
    if (const char* arg = getenv(kRoleVar)) {
        int rc = run_role(arg);
        fflush(stdout);
        _exit(rc);
    }
    ixf::TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.path.c_str(), 0755));
    Zolvex* z = build_index(tmp.path);
    ASSERT_NE(nullptr, z);
    z->destroy();
    const std::set<std::string> before = files_under(tmp.path);
    EXPECT_EQ(0, role("readonly|" + tmp.path));
    EXPECT_EQ(before, files_under(tmp.path));
    z = ZolvexOnDiskInstance(kDim, tmp.path.c_str(), kName);
    ASSERT_NE(nullptr, z);
    EXPECT_EQ((uint32_t)kOwnVectors, ixf::record_of(z)->added);
    EXPECT_EQ(0u, ixf::record_of(z)->removing);
    std::vector<float> v = sfx::uniform(kOwnVectors, kDim, 11);
    for (uint32_t id = 0; id < (uint32_t)kOwnVectors; id += 17) EXPECT_EQ(0.0f, z->distance(id, &v[(size_t)id * kDim]));
    z->destroyIndexOnDelete(1);
    z->destroy();
    EXPECT_TRUE(no_files_of(tmp.path, kName));
}
