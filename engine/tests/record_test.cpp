/*
 * Opens index records with zolvex_init, changes them through setters, direct field writes or
 * patched file bytes, and checks what a later opening keeps, resets or refuses. The usual path is
 * open, change, record_close, open again, then compare fields, log text and file contents. Log
 * text reaches the tests through a callback that fills one process-wide list, which log_take
 * drains up to a marker. Two tests run a second half in a child process, chosen by an environment
 * variable, so that it starts with fresh process state or with fewer rights. A record with vectors
 * needs place_chunk_names before it is closed, or the next opening finds no store files.
 */
#include "engine/record.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "distance/distance.h"
#include "engine/tests/index_fixture.h"
#include "runtime/cpu.h"
#include "runtime/log.h"
#include "runtime/strutil.h"
#include "runtime/utils.h"
#include "storage/pmalloc.h"

namespace {

// ---- log capture ----

std::mutex g_log_mu;
// Guarded by g_log_mu: collect appends while log_take scans and erases, possibly from different
// threads.
std::vector<std::string> g_log_lines;

// Keeps only the third argument, the message text. log_take compares whole entries with its
// marker, so one callback must stay one entry here.
void collect(int, const char*, const char* text, const char*) {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log_lines.emplace_back(text);
}

// Everything logged since the last call. The logger keeps order: once our
// marker is out, so is every line queued before it.
std::string log_take() {
    // The growing number makes each marker differ from the earlier ones. A marker that arrives
    // after its own call gave up therefore can't end a later call's wait too early.
    static int seq;
    const std::string marker = "record test marker " + std::to_string(++seq) + "\n";
    log_async(0, NULL, "%s", marker.c_str());
    // Polls up to 10000 times with a millisecond between, so at least ten seconds pass before
    // giving up. The lock is held only inside the inner block; sleeping with it would keep collect
    // from adding the marker.
    for (int i = 0; i < 10000; i++) {
        {
            std::lock_guard<std::mutex> g(g_log_mu);
            for (size_t k = 0; k < g_log_lines.size(); k++) {
                if (g_log_lines[k] != marker) continue;
                std::string text;
                for (size_t j = 0; j < k; j++) text += g_log_lines[j];
                // Removes the k lines returned plus the marker itself: with two lines ahead of it,
                // k is 2 and three entries go. Lines that came after the marker stay for the next
                // call.
                g_log_lines.erase(g_log_lines.begin(), g_log_lines.begin() + (long)k + 1);
                return text;
            }
        }
        usleep(1000);
    }
    // This text holds none of the messages the tests look for, so a test that expects a message
    // fails and prints it.
    return "(marker lost)";
}

// The closing log_take throws away what was logged before, so the first log_take in a test returns
// only that test's own lines. It is called again for each test and in the child role.
void log_capture_start() {
    utils_init();
    log_setfd(0);
    log_set_callback(collect);
    log_take();
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// ---- files ----

struct scratch_s {
    // Empty when no directory could be made; the fixture stops the test in that case, since paths
    // built from it would start at the root.
    std::string path;
    scratch_s() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zolvex_record_XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~scratch_s() {
        // FTW_DEPTH visits the contents before their directory, so that remove finds each
        // directory empty. FTW_PHYS keeps the walk from following symbolic links out of the
        // scratch tree.
        if (!path.empty())
            nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }
    // Joins with one slash and leaves the rest as given: the trailing slash in "x/" survives,
    // which the path tests rely on.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns -1 when the file can't be examined, which keeps a missing file apart from an empty one,
// whose size is 0.
long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// May return fewer than len bytes: 20 bytes asked at offset 90 of a 100-byte file give 10. Failure
// and reading past the end both give an empty string, so a caller that needs the full length has
// to check the size.
std::string read_bytes(const std::string& path, long off, size_t len) {
    std::string out(len, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t n = pread(fd, &out[0], len, off);
    close(fd);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

// Overwrites in place: without O_CREAT a missing file is a failure, and without O_TRUNC the bytes
// around the patch stay. A partial write counts as failure too.
bool write_bytes(const std::string& path, long off, const void* data, size_t len) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = pwrite(fd, data, len, off);
    close(fd);
    return n == (ssize_t)len;
}

// ---- records ----

// Releases what zolvex_init made (the full teardown is not this module's).
// stale: the stale metric pointer stays in the file. The metric object
// itself is the process's, never freed.
void record_close(hnsw_s* h, bool stale = false) {
    // Null is accepted so that tests can pass on the result of an opening that was refused.
    if (!h) return;
    // A file-backed record lies inside the mapped file, so clearing a field here also clears it in
    // what the next opening reads.
    if (!stale) h->metric_object = nullptr;
    free(h->index_dir);
    free(h->index_name);
    h->index_dir = h->index_name = nullptr;
    // Copied out first because the record's own memory goes away with the allocator; h must not be
    // touched after the calls below.
    persistent_malloc_s* pm = h->allocator;
    // Only an in-memory record is freed as a block. In a file the block has to stay allocated,
    // since the next opening looks it up there.
    if (!pm->file_backed) persistent_free(pm, h);
    persistent_malloc_destroy(pm);
}

// Covers kind 0 only, and a base that does not itself end in the index folder: base "/t/m" and
// name "u" give "/t/m/brimto-zolvex/0/u.zolvex".
std::string block_file(const std::string& base, const char* name = ZOLVEX_DEFAULT_NAME) {
    return base + "/brimto-zolvex/0/" + name + ".zolvex";
}

// Empty files at the names of the last chunk of each per-vector store that
// the record's `added` reaches, as the layout names them: a reopened record
// must find its stores' files, and these tests look at the record alone.
void place_chunk_names(const std::string& index_dir, const std::string& name, const hnsw_s* h) {
    // Zero in the record means that the default units apply.
    const uint64_t units = h->alloc_units ? h->alloc_units : (uint64_t)ZOLVEX_DEFAULT_ALLOC_UNITS;
    // One 4-byte word more than there are neighbors: 32 neighbors make a slot of 132 bytes.
    const uint32_t list_slot = (h->neighbors + 1) * 4;
    // Slot size and chunk size in bytes, in pool order 1 to 4. The last store has one-byte slots
    // and 16 of them per unit, so its slots per chunk differ from those of the other three.
    const struct {
        uint32_t slot;
        uint64_t chunk;
    } stores[] = {{h->vector_bytes, h->vector_bytes * units}, {list_slot, list_slot * units}, {4, 4 * units}, {1, 16 * units}};
    for (int pool = 1; pool <= 4; pool++) {
        const uint32_t slot = stores[pool - 1].slot;
        // Slots per chunk, rounded up to a power of two. With 1234 units the first three stores
        // get 2048, and the fourth, asking for 19744, gets 32768.
        uint32_t spc = 1;
        while (spc < stores[pool - 1].chunk / slot) spc <<= 1;
        char a[16], b[16];
        // The first part of the name packs the slot size above the slots per chunk, the second the
        // pool number above the chunk number. With 1000 added and 2048 slots per chunk the chunk
        // number is 0. A change in neighbors, units or dimension therefore leads to other names.
        string_hex_compress(((uint64_t)slot << 32) + spc, 1, a);
        string_hex_compress(((uint64_t)pool << 32) + h->added / spc, 1, b);
        std::string path = index_dir + "/" + name + "-" + a + "-" + b + ".zolvex";
        // No O_TRUNC, so a file that already has this name keeps its contents.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
}

// Takes directory and name from the record, so it has to run before record_close, which frees
// both. An in-memory record has neither.
void place_chunk_names(const hnsw_s* h) { place_chunk_names(h->index_dir, h->index_name, h); }

// Matches on the name followed by a dash, so the chunk files go while the block file, whose name
// continues with a dot, stays.
void remove_chunk_names(const std::string& index_dir, const std::string& name) {
    DIR* d = opendir(index_dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d))
        if (strncmp(e->d_name, (name + "-").c_str(), name.size() + 1) == 0) unlink((index_dir + "/" + e->d_name).c_str());
    closedir(d);
}

// Copies the bytes with memcpy because reading a float through an integer pointer would break the
// aliasing rules.
uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// Gives each test an emptied log and a scratch directory of its own, deleted with the fixture. The
// directory rule test does without it, as it only builds strings.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_capture_start();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // empty path.
        ASSERT_FALSE(dir.path.empty());
    }
    scratch_s dir;
};

// ---- directory and files ----

TEST(RecordDirs, IndexDirectoryRule) {
    // The kind becomes the last component. A final index folder in the path is reused only when a
    // slash stands right before it: "/data/x/brimto-zolvex" gets no second one, while the bare
    // relative name and "/data/xbrimto-zolvex" do. The doubled slash before it collapses to one.
    struct {
        const char* path;
        uint32_t kind;
        const char* want;
    } rows[] = {
        {"/data/x/", 0, "/data/x/brimto-zolvex/0"},
        {"/data/x", 0, "/data/x/brimto-zolvex/0"},
        {"/data/x/brimto-zolvex", 0, "/data/x/brimto-zolvex/0"},
        {"/data/x//brimto-zolvex", 0, "/data/x/brimto-zolvex/0"},
        // A trailing "/" keeps the component: the caller named that folder.
        {"/data/x/brimto-zolvex/", 0, "/data/x/brimto-zolvex/brimto-zolvex/0"},
        {"/", 0, "/brimto-zolvex/0"},
        {"/brimto-zolvex", 0, "/brimto-zolvex/0"},
        {"brimto-zolvex", 0, "brimto-zolvex/brimto-zolvex/0"},
        {"/data/xbrimto-zolvex", 0, "/data/xbrimto-zolvex/brimto-zolvex/0"},
        {"rel/dir", 255, "rel/dir/brimto-zolvex/255"},
    };
    for (const auto& r : rows) {
        char out[256];
        int n = zolvex_index_dir(r.path, r.kind, out, sizeof(out));
        EXPECT_STREQ(r.want, out) << r.path;
        // The result is the length of the path without its terminator.
        EXPECT_EQ((int)strlen(r.want), n) << r.path;
    }
    // The path for "/data/x" has 23 characters and needs 24 bytes, so 8 are too few. A short
    // buffer and a null path both give -1.
    char small[8];
    EXPECT_EQ(-1, zolvex_index_dir("/data/x", 0, small, sizeof(small)));
    EXPECT_EQ(-1, zolvex_index_dir(nullptr, 0, small, sizeof(small)));
}

TEST_F(RecordTest, OnDiskIndexFindsItsDirectoryAndBlockFile) {
    // Three spellings of the path lead to one directory. A null and a blank name both fall back to
    // the default, so the second row reopens the file that the first one made. Three dots are an
    // ordinary name, unlike "." and "..", and the suffix adds the fourth dot.
    struct {
        std::string path;
        const char* name;
        const char* file;  // block file name in <scratch>/x/brimto-zolvex/0
    } rows[] = {
        {dir / "x/", nullptr, "brimto-zolvex.zolvex"},
        {dir / "x", " \t ", "brimto-zolvex.zolvex"},
        {dir / "x/brimto-zolvex", "idx", "idx.zolvex"},
        {dir / "x", "...", "....zolvex"},
    };
    const std::string index_dir = dir / "x/brimto-zolvex/0";
    for (const auto& r : rows) {
        hnsw_s* h = zolvex_init(8, 0, r.path.c_str(), r.name);
        ASSERT_NE(nullptr, h) << r.path;
        std::string log = log_take();
        // The logged path ends at the index folder and leaves out the kind, while index_dir
        // includes it.
        EXPECT_TRUE(has(log, "Zolvex Index Path: On-Disk (" + dir.path + "/x/brimto-zolvex/)\n")) << log;
        EXPECT_STREQ(index_dir.c_str(), h->index_dir);
        EXPECT_EQ(1, h->on_disk);
        EXPECT_EQ(std::string(r.file), std::string(h->index_name) + ".zolvex");
        // The block file has its full size from the first opening on, before anything is added.
        EXPECT_EQ((long)ZOLVEX_BLOCK_FILE_BYTES, file_size(index_dir + "/" + r.file)) << r.file;
        record_close(h);
    }

    // A path through a regular file cannot become a directory.
    int fd = open((dir / "file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(nullptr, zolvex_init(8, 0, (dir / "file/sub").c_str(), nullptr));
    std::string log = log_take();
    EXPECT_TRUE(has(log, "**CRITICAL**")) << log;
    // The match stops at the opening bracket, so the reason that follows it is not compared.
    EXPECT_TRUE(has(log, "Unable to access or create path: " + dir.path + "/file/sub/brimto-zolvex/0 (")) << log;
}

TEST_F(RecordTest, NewRecordDefaults) {
    // A blank path counts as none, just like null.
    for (const char* path : {(const char*)nullptr, "  "}) {
        // The slashes would make this name invalid on disk; the opening succeeds because an
        // in-memory index has no use for a name, and index_name stays null.
        hnsw_s* h = zolvex_init(24, 3, path, "ignored/in/memory");
        ASSERT_NE(nullptr, h);
        std::string log = log_take();
        EXPECT_TRUE(has(log, "Zolvex Index Path: In-Memory\n")) << log;
        EXPECT_TRUE(has(log, "creating a new Zolvex config with defaults\n")) << log;
        EXPECT_EQ(h->allocator->file_backed, 0);
        EXPECT_EQ(1u, h->version);
        EXPECT_EQ(0, h->on_disk);
        EXPECT_EQ(nullptr, h->index_dir);
        EXPECT_EQ(nullptr, h->index_name);
        EXPECT_EQ(24u, h->dim);
        EXPECT_EQ(3u, h->kind);
        // 24 components of 4 bytes each.
        EXPECT_EQ(96u, h->vector_bytes);
        EXPECT_EQ(4u, h->component_bytes);
        EXPECT_EQ(4u, h->link_bytes);
        EXPECT_EQ(1, h->validate);
        EXPECT_EQ(2u, h->partitions);
        EXPECT_EQ(1, h->huge_pages);
        EXPECT_EQ(1, h->alloc_units_flag);
        EXPECT_EQ(-1, h->numa_node);
        EXPECT_EQ(8u, h->item_bytes);
        const int cpus = cpu_count();
        // One less than the processors, but at least 4: 8 processors give 7, and 2 give 4.
        EXPECT_EQ(cpus - 1 > 4 ? cpus - 1 : 4, h->index_threads);
        EXPECT_EQ(cpus, h->search_threads);
        EXPECT_EQ(2 * cpus, h->search_queue_limit);
        // Twice the constellation size, so the default of 16 is stored as 32.
        EXPECT_EQ(32u, h->neighbors);
        EXPECT_EQ(100u, h->radius);
        EXPECT_EQ(1, h->dup_overwrite);
        // Compared as bits so that only the exact stored pattern passes, its set sign bit
        // included.
        EXPECT_EQ(0x80800000u, float_bits(h->dup_threshold));
        EXPECT_EQ(128, h->parallel_search_jobs);
        EXPECT_EQ(-1, h->log_fd);
        EXPECT_EQ(1, h->log_flag);
        EXPECT_EQ(0, h->metric);
        EXPECT_EQ(nullptr, h->distance_fn);
        EXPECT_EQ(nullptr, h->vectors);
        EXPECT_GT(h->mem_at_open.virtual_size, 0u);
        record_close(h);
    }
}

// Nothing of a refused index may reach the disk: the name becomes the prefix
// of every file and teardown deletes by it.
// Names and contents of every file under base.
std::vector<std::string> files_with_contents(const std::string& base) {
    // nftw passes no user argument, and a lambda with captures can't become the function pointer
    // it wants, so the result list is reached through a static pointer. It is valid only during
    // the walk, which rules out concurrent calls.
    static std::vector<std::string>* out;
    std::vector<std::string> found;
    out = &found;
    nftw(base.c_str(),
         [](const char* p, const struct stat* st, int, struct FTW*) {
             // A regular file is listed with its bytes and other entries with a slash, so
             // comparing two lists shows created, removed and changed files. Modes and owners are
             // not part of it.
             out->push_back(std::string(p) + (S_ISREG(st->st_mode) ? "=" + read_bytes(p, 0, (size_t)st->st_size) : "/"));
             return 0;
         },
         16, FTW_PHYS);
    // nftw reports entries in directory order, which may differ between two walks; sorting makes
    // the lists comparable.
    std::sort(found.begin(), found.end());
    return found;
}

// When set, the test runs as the child, and the value is the base directory to open.
const char* kUnlistableVar = "ZOLVEX_UNLISTABLE_DIR";

// In a child of its own: without the rights to list the index directory
// (dropped from root to another user first), while its files can still be
// opened by name, the opening is refused and says why.
void open_unlistable(const std::string& base) {
    log_capture_start();
    const std::string index_dir = base + "/brimto-zolvex/0";
    // Root may list a directory whatever its mode says, so the child has to give up root for the
    // refusal to be tested at all.
    if (geteuid() == 0) {
        const uid_t nobody = 65534;
        // Static so that the lambda below can use it without a capture.
        static uid_t owner;
        owner = nobody;
        // Done while still root, since an ordinary user can't give files away. The new owner can
        // then open the files and change the directory's mode.
        ASSERT_EQ(0, nftw(base.c_str(),
                          [](const char* p, const struct stat*, int, struct FTW*) { return lchown(p, owner, owner); },
                          16, FTW_PHYS));
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        ASSERT_EQ(0, setgid(nobody));
        ASSERT_EQ(0, setuid(nobody));
    }
    // Write and search without read: files inside can be opened by name, but their names can't be
    // listed.
    ASSERT_EQ(0, chmod(index_dir.c_str(), 0300));
    // Proves the setup itself; if listing still worked, the refusal below would be tested against
    // nothing.
    ASSERT_EQ(nullptr, opendir(index_dir.c_str())) << "the directory can still be listed";
    hnsw_s* h = zolvex_init(8, 0, base.c_str(), "u");
    const std::string log = log_take();
    EXPECT_EQ(nullptr, h);
    EXPECT_TRUE(has(log, "cannot be listed")) << log;
    record_close(h);
    chmod(index_dir.c_str(), 0755);
}

TEST_F(RecordTest, IndexDirectoryThatCannotBeListedIsRefused) {
    // The child runs this same test, so the variable is looked at before anything is created. Its
    // own fixture directory stays unused.
    if (const char* arg = getenv(kUnlistableVar)) return open_unlistable(arg);
    // mkdtemp makes the directory with mode 0700, which would shut out the child once it has
    // become another user.
    ASSERT_EQ(0, chmod(dir.path.c_str(), 0755));
    struct {
        const char* what;
        bool drop_block_file;
    } rows[] = {{"an index with its record", false}, {"chunk files without a block file", true}};
    for (const auto& r : rows) {
        const std::string base = dir / (r.drop_block_file ? "noblock" : "whole");
        hnsw_s* h = zolvex_init(8, 0, base.c_str(), "u");
        ASSERT_NE(nullptr, h);
        // Values that the opening accepts: no counter goes beyond added, and the default two
        // partitions have their entry points 1 and 2. The unlistable directory is then the only
        // ground left for refusing the first row.
        h->added = 10;
        h->completed = 10;
        h->next_to_index = 10;
        h->max_entry_id = 2;
        h->entry_count = 2;
        h->partition_table[0].ep_id = 1;
        h->partition_table[1].ep_id = 2;
        place_chunk_names(h);
        record_close(h);
        // Chunk files alone remain. Taking the failed listing for an empty directory would start a
        // new index among the old one's files.
        if (r.drop_block_file) {
            ASSERT_EQ(0, unlink(block_file(base, "u").c_str()));
        }
        const std::vector<std::string> before = files_with_contents(base);
        EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(kUnlistableVar, base))) << r.what;
        // Comes before the comparison because a child that stopped early may leave the directory
        // unlistable, and the walk would then miss its files. The mode is not compared, so setting
        // it does no harm to the check.
        chmod((base + "/brimto-zolvex/0").c_str(), 0755);
        EXPECT_TRUE(before == files_with_contents(base)) << r.what << ": the refused opening wrote";
    }
}

TEST_F(RecordTest, RefusedArgumentsCreateNothing) {
    // The last four rows leave the name empty, which means the default, so only the dimension can
    // be at fault. In bytes, 0x3fffffff components stay just below 4 GiB, while 0x40000000 make
    // exactly 2^32, which a 32-bit byte count would wrap to 0. Both have to fail on the dimension
    // limit, before such a product matters.
    struct {
        uint32_t dim;
        std::string name;
        const char* line;
    } rows[] = {
        {8, "a/b", "Invalid index name"},
        {8, "/", "Invalid index name"},
        {8, ".", "Invalid index name"},
        {8, "..", "Invalid index name"},
        {8, "tab\tname", "Invalid index name"},
        {8, "line\nname", "Invalid index name"},
        {8, "del\x7f", "Invalid index name"},
        {8, std::string(ZOLVEX_MAX_NAME_BYTES + 1, 'a'), "Invalid index name"},
        {0, "", "Invalid vector dimension: 0"},
        {ZOLVEX_MAX_DIM + 1, "", "Invalid vector dimension: 524289"},
        {0x3fffffffu, "", "Invalid vector dimension: 1073741823"},
        {0x40000000u, "", "Invalid vector dimension: 1073741824"},
    };
    // Shared by all rows, as none of them may create it.
    const std::string base = dir / "base";
    for (const auto& r : rows) {
        EXPECT_EQ(nullptr, zolvex_init(r.dim, 0, base.c_str(), r.name.c_str())) << r.name;
        std::string log = log_take();
        EXPECT_TRUE(has(log, std::string("**CRITICAL**"))) << log;
        EXPECT_TRUE(has(log, r.line)) << log;
        // Catches the row with a tab in its name: the refusal is logged without repeating the raw
        // byte.
        EXPECT_FALSE(has(log, "\t")) << "control bytes reach the log";
        // The base directory itself must be missing, so the arguments have to be refused before
        // the first directory is made.
        EXPECT_FALSE(exists(base)) << r.name;
    }
    // The largest dimension and the longest name are still accepted.
    const std::string longest(ZOLVEX_MAX_NAME_BYTES, 'n');
    hnsw_s* h = zolvex_init(ZOLVEX_MAX_DIM, 0, base.c_str(), longest.c_str());
    ASSERT_NE(nullptr, h);
    // Both limits are tried in one opening: 524288 components make 2097152 bytes per vector.
    EXPECT_EQ(4u * ZOLVEX_MAX_DIM, h->vector_bytes);
    EXPECT_TRUE(exists(block_file(base, longest.c_str())));
    record_close(h);
}

// ---- reopening ----

const char kChildVar[] = "ZOLVEX_RECORD_TEST_DIR";

// What a live process leaves behind in the file: its pointers, flags and
// thread state.
void leave_stale_words(hnsw_s* h) {
    // Made-up addresses, so a reopening that follows one instead of resetting it would most likely
    // crash. Call this last before record_close with stale set, as the record can't be used
    // normally afterwards.
    h->metric_object = (DistanceInterface*)0x7000;
    h->vectors = h->norms = (vectpool_c*)0x1000;
    h->partition_table[1].hash = (vector_hash_s*)0x2000;
    h->bloom = (scalable_bloom_filters_s*)0x3000;
    h->job_queue = (jobq_s*)0x4000;
    h->ready_cb = (void (*)(void*, uint32_t, uint32_t))0x5000;
    h->finish = h->exit = 1;
    h->destroy_on_delete = 1;
    h->running_indexers = 3;
    h->thread_slots[7] = 1;
    h->visit_map.slots = (int32find_slot_s*)0x6000;
    h->log_fd = 9;
}

// The reopening half, run in a fresh process.
void child_reopen(const std::string& base) {
    // The expected numbers mirror those that the parent half of the reopening test sets, so the
    // two have to change together.
    log_capture_start();
    hnsw_s* h = zolvex_init(16, 0, base.c_str(), "kept");
    ASSERT_NE(nullptr, h);
    std::string log = log_take();
    EXPECT_TRUE(has(log, "Found an existing Zolvex config\n")) << log;
    EXPECT_FALSE(has(log, "creating a new Zolvex config")) << log;
    // Configuration and counters kept.
    EXPECT_EQ(5u, h->partitions);
    // The setter got 24 and stores twice that.
    EXPECT_EQ(48u, h->neighbors);
    EXPECT_EQ(300u, h->radius);
    EXPECT_EQ(2, h->index_threads);
    EXPECT_EQ(1, h->label_enabled);
    EXPECT_EQ(0, h->huge_pages);
    EXPECT_EQ(1234u, h->alloc_units);
    EXPECT_EQ(77u, h->disk_cache);
    EXPECT_EQ(1000u, h->added);
    EXPECT_EQ(990u, h->completed);
    EXPECT_EQ(995u, h->next_to_index);
    EXPECT_EQ(3u, h->duplicates);
    EXPECT_EQ(41u, h->query_seq);
    EXPECT_EQ(5u, h->entry_count);
    EXPECT_EQ(5u, h->max_entry_id);
    // The parent gives partition k the entry point k + 1.
    EXPECT_EQ(2u, h->partition_table[1].ep_id);
    EXPECT_EQ(1u, h->deferred_count);
    EXPECT_EQ(999u, h->deferred[0].id);
    EXPECT_EQ(ZOLVEX_METRIC_L2, h->metric);
    // Everything of the writing process reset.
    ASSERT_NE(nullptr, h->allocator);
    EXPECT_EQ(1, h->allocator->file_backed);
    EXPECT_STREQ((base + "/brimto-zolvex/0").c_str(), h->index_dir);
    EXPECT_STREQ("kept", h->index_name);
    EXPECT_EQ(1, h->on_disk);
    EXPECT_EQ(nullptr, h->vectors);
    EXPECT_EQ(nullptr, h->norms);
    EXPECT_EQ(nullptr, h->partition_table[1].hash);
    EXPECT_EQ(nullptr, h->bloom);
    EXPECT_EQ(nullptr, h->job_queue);
    EXPECT_EQ(nullptr, h->ready_cb);
    EXPECT_EQ(0, h->finish);
    EXPECT_EQ(0, h->exit);
    EXPECT_EQ(0, h->destroy_on_delete);
    EXPECT_EQ(0, h->running_indexers);
    EXPECT_EQ(0, h->thread_slots[7]);
    EXPECT_EQ(nullptr, h->visit_map.slots);
    EXPECT_EQ(-1, h->log_fd);
    // The metric object is this process's own, rebuilt from `metric`.
    EXPECT_NE(nullptr, dynamic_cast<DistanceL2*>(h->metric_object));
    record_close(h);
}

TEST_F(RecordTest, ReopenInAnotherProcessKeepsConfigAndCounters) {
    // The variable decides the role: in the child only the reopening half runs.
    if (const char* base = getenv(kChildVar)) {
        child_reopen(base);
        return;
    }
    const std::string base = dir / "store";
    hnsw_s* h = zolvex_init(16, 0, base.c_str(), "kept");
    ASSERT_NE(nullptr, h);
    // Set before the entry points below, which are one for each of these five partitions.
    zolvex_set_partitions(h, 5);
    ASSERT_EQ(0, zolvex_set_neighbors_count(h, 24));
    ASSERT_EQ(0, zolvex_set_radius(h, 300));
    zolvex_set_threads(h, 2);
    zolvex_enable_label(h, 1);
    zolvex_enable_huges_pages(h, 0);
    zolvex_set_alloc_units(h, 1234, 0);
    zolvex_set_max_ram_usage(h, 77);
    zolvex_set_distance_type(h, ZOLVEX_METRIC_L2);
    h->added = 1000;
    h->completed = 990;
    h->next_to_index = 995;
    h->duplicates = 3;
    h->query_seq = 41;
    h->entry_count = 5;
    h->max_entry_id = 5;
    for (uint32_t k = 0; k < 5; k++) h->partition_table[k].ep_id = k + 1;
    h->deferred_count = 1;
    // Has to lie within added, here 1000, or the reopening would refuse the record.
    h->deferred[0].id = 999;
    // Comes after the counters and the units, since the file names are derived from them.
    place_chunk_names(h);
    leave_stale_words(h);
    // Keeps the made-up metric pointer in the file, so the child has to rebuild the object from
    // the stored metric.
    record_close(h, true);

    // A fresh process: nothing of this one's logger, mappings or caches carries over.
    EXPECT_EQ(0, ixf::wait_child(ixf::spawn_self(kChildVar, base)));
}

// A record failing any check is refused with the mismatch line, and the
// refused opening leaves the file as it was; values at the limits are accepted.
TEST_F(RecordTest, DamagedRecordsAreRefusedAndLeftAlone) {
    const std::string base = dir / "d";
    const std::string file = block_file(base);
    hnsw_s* h = zolvex_init(16, 0, base.c_str(), nullptr);
    ASSERT_NE(nullptr, h);
    // Leaves room to step over one limit at a time: with added at 100, a deferred id of 100 passes
    // and 101 is refused, and completed and next_to_index fail at 101 as well.
    h->added = 100;
    h->completed = 90;
    h->next_to_index = 95;
    h->max_entry_id = 2;
    h->entry_count = 2;
    h->partition_table[0].ep_id = 1;
    h->partition_table[1].ep_id = 2;
    h->deferred_count = 1;
    h->deferred[0].id = 99;
    // The record's position in the file, measured from the start of the mapping. It has to be
    // taken before closing, and lets a single word be patched at rec plus its field offset.
    const long rec = (long)((const char*)h - h->allocator->base);
    place_chunk_names(h);
    leave_stale_words(h);
    record_close(h, true);
    // Read after closing, so it includes the stale words; putting it back gives each row the same
    // starting record.
    const std::string good = read_bytes(file, rec, sizeof(hnsw_s));
    ASSERT_EQ(sizeof(hnsw_s), good.size());

    // The id in slot 3, reached as the first word of that entry. The base record has a
    // deferred_count of 1, so refusing 101 here shows that slots past the count are checked as
    // well.
    const uint32_t deferred3 = (uint32_t)(offsetof(hnsw_s, deferred) + 3 * sizeof(zolvex_deferred_s));
    // Each row replaces one 32-bit word and then opens with open_dim. The row for another
    // dimension writes the value already there and differs only in what it asks for. Among the
    // entry points of partition 1, with two partitions, 3 and 101 pass as odd ids up to added + 1,
    // while 4 is even and 103 lies too far ahead.
    struct {
        const char* what;
        uint32_t offset;
        uint32_t value;
        uint32_t open_dim;
        bool refused;
    } rows[] = {
        {"version 2", offsetof(hnsw_s, version), 2, 16, true},
        {"another dimension", offsetof(hnsw_s, dim), 16, 32, true},
        {"kind", offsetof(hnsw_s, kind), 5, 16, true},
        {"partitions 0", offsetof(hnsw_s, partitions), 0, 16, true},
        {"partitions 17", offsetof(hnsw_s, partitions), 17, 16, true},
        {"partitions 16", offsetof(hnsw_s, partitions), 16, 16, false},
        // Entry points and their count agree with each other.
        {"entry_count 17", offsetof(hnsw_s, entry_count), 17, 16, true},
        {"entry_count 16", offsetof(hnsw_s, entry_count), 16, 16, true},
        {"entry_count 3", offsetof(hnsw_s, entry_count), 3, 16, true},
        // An earlier build's kill between an entry point and its count.
        {"entry_count 1", offsetof(hnsw_s, entry_count), 1, 16, false},
        {"entry_count 0", offsetof(hnsw_s, entry_count), 0, 16, true},
        {"partitions 1", offsetof(hnsw_s, partitions), 1, 16, true},
        {"sharding without a band map", offsetof(hnsw_s, sharding), 1, 16, true},
        {"entry point of partition 1 is 4", (uint32_t)(offsetof(hnsw_s, partition_table) + sizeof(zolvex_partition_s) +
                                                      offsetof(zolvex_partition_s, ep_id)),
         4, 16, true},
        {"entry point of partition 1 is 103", (uint32_t)(offsetof(hnsw_s, partition_table) + sizeof(zolvex_partition_s) +
                                                        offsetof(zolvex_partition_s, ep_id)),
         103, 16, true},
        // A later vector of the partition stands in for an entry point whose
        // add was cut short; none until one is added.
        {"entry point of partition 1 is 3", (uint32_t)(offsetof(hnsw_s, partition_table) + sizeof(zolvex_partition_s) +
                                                      offsetof(zolvex_partition_s, ep_id)),
         3, 16, false},
        {"entry point of partition 0 is 0", (uint32_t)(offsetof(hnsw_s, partition_table) + offsetof(zolvex_partition_s, ep_id)),
         0, 16, false},
        // The add in flight of such a vector, before max_entry_id and added.
        {"entry point of partition 1 is added + 1",
         (uint32_t)(offsetof(hnsw_s, partition_table) + sizeof(zolvex_partition_s) + offsetof(zolvex_partition_s, ep_id)),
         101, 16, false},
        {"entry point 4 for partition 2", (uint32_t)(offsetof(hnsw_s, partition_table) + 2 * sizeof(zolvex_partition_s) +
                                                    offsetof(zolvex_partition_s, ep_id)),
         4, 16, true},
        // Words every store and kernel relies on.
        {"component_bytes 8", offsetof(hnsw_s, component_bytes), 8, 16, true},
        {"link_bytes 2", offsetof(hnsw_s, link_bytes), 2, 16, true},
        {"vector_bytes 32", offsetof(hnsw_s, vector_bytes), 32, 16, true},
        {"added beyond the chunk files", offsetof(hnsw_s, added), 0x7fffffff, 16, true},
        {"deferred_count 17", offsetof(hnsw_s, deferred_count), 17, 16, true},
        {"deferred_count 16", offsetof(hnsw_s, deferred_count), 16, 16, false},
        {"deferred id beyond added", deferred3, 101, 16, true},
        {"deferred id = added", deferred3, 100, 16, false},
        {"neighbors odd", offsetof(hnsw_s, neighbors), 31, 16, true},
        {"neighbors 0", offsetof(hnsw_s, neighbors), 0, 16, true},
        {"neighbors 1026", offsetof(hnsw_s, neighbors), 1026, 16, true},
        {"neighbors 2", offsetof(hnsw_s, neighbors), 2, 16, false},
        {"neighbors 1024", offsetof(hnsw_s, neighbors), 1024, 16, false},
        {"completed beyond added", offsetof(hnsw_s, completed), 101, 16, true},
        {"next_to_index beyond added", offsetof(hnsw_s, next_to_index), 101, 16, true},
        {"max_entry_id beyond added", offsetof(hnsw_s, max_entry_id), 101, 16, true},
        // Above the entry points: a vector that a repair was making an entry
        // point, when no live vector of its partition lies below it. Only
        // the chunk files tell (reopen_damage_test); these hold nothing.
        {"max_entry_id beyond the entry points", offsetof(hnsw_s, max_entry_id), 4, 16, false},
        {"max_entry_id one ahead of its count", offsetof(hnsw_s, max_entry_id), 3, 16, false},
        {"max_entry_id below the entry points", offsetof(hnsw_s, max_entry_id), 1, 16, true},
        // At added + 1 only for an add in flight, whose partition had none.
        {"max_entry_id added + 1", offsetof(hnsw_s, max_entry_id), 101, 16, true},
        // Words outside the values this format defines.
        {"metric 7", offsetof(hnsw_s, metric), 7, 16, true},
        {"metric 3", offsetof(hnsw_s, metric), 3, 16, true},
        {"metric -1", offsetof(hnsw_s, metric), 0xffffffffu, 16, true},
        {"metric 4", offsetof(hnsw_s, metric), ZOLVEX_METRIC_IP, 16, false},
        {"metric 2", offsetof(hnsw_s, metric), ZOLVEX_METRIC_L2, 16, false},
        {"expand 0x7fffffff", offsetof(hnsw_s, expand), 0x7fffffff, 16, true},
        {"expand 1", offsetof(hnsw_s, expand), 1, 16, true},
        {"expand -1", offsetof(hnsw_s, expand), 0xffffffffu, 16, true},
        {"radius 0", offsetof(hnsw_s, radius), 0, 16, true},
        {"radius 65536", offsetof(hnsw_s, radius), 65536, 16, true},
        {"radius 65535", offsetof(hnsw_s, radius), 65535, 16, false},
        // Only the removal mark itself is one; other values mean none.
        {"removing word other than the mark", offsetof(hnsw_s, removing), 1, 16, false},
        {"removing word one bit off the mark", offsetof(hnsw_s, removing), ZOLVEX_RECORD_REMOVING ^ 0x100, 16, false},
    };
    const std::string index_dir = base + "/brimto-zolvex/0";
    for (const auto& r : rows) {
        ASSERT_TRUE(write_bytes(file, rec + r.offset, &r.value, sizeof(r.value)));
        // Only accepted rows need this. With 2 neighbors, for example, the list slot shrinks from
        // 132 to 12 bytes, so the files placed for the base record no longer carry the expected
        // names.
        if (!r.refused) {
            // The stores of a record with other shaping words have files of other names.
            hnsw_s shaped;
            // The pointers in this copy belong to a closed record, so directory and name are
            // passed separately instead of being read from it.
            memcpy(&shaped, good.data(), sizeof(shaped));
            memcpy((char*)&shaped + r.offset, &r.value, sizeof(r.value));
            place_chunk_names(index_dir, ZOLVEX_DEFAULT_NAME, &shaped);
        }
        // Taken after the patch, so the comparison also requires that a refused opening leaves the
        // damaged word as it is. It covers the first 64 KiB of the file.
        const std::string before = read_bytes(file, 0, 65536);
        h = zolvex_init(r.open_dim, 0, base.c_str(), nullptr);
        std::string log = log_take();
        // Holds for both outcomes: a damaged record is first recognised as existing and only then
        // judged, so it isn't replaced by a new one.
        EXPECT_TRUE(has(log, "Found an existing Zolvex config\n")) << r.what;
        if (r.refused) {
            EXPECT_EQ(nullptr, h) << r.what;
            EXPECT_TRUE(has(log, "**CRITICAL**")) << r.what;
            EXPECT_TRUE(has(log, "Bad or mismatched configuration detected. Check and reinitialize.\n")) << r.what;
            EXPECT_TRUE(before == read_bytes(file, 0, 65536)) << r.what << ": the refused opening wrote";
        } else {
            ASSERT_NE(nullptr, h) << r.what;
            EXPECT_EQ(100u, h->added) << r.what;
            EXPECT_FALSE(has(log, "Bad or mismatched")) << r.what;
        }
        record_close(h);
        // Follows the close, which writes into the mapped record. An accepted opening resets many
        // words, so the whole record is put back and not just the patched one.
        ASSERT_TRUE(write_bytes(file, rec, good.data(), good.size()));
    }

    // Version 0 is a creation cut short (the version is written last): made
    // anew, since no store of the index has a file yet.
    remove_chunk_names(index_dir, ZOLVEX_DEFAULT_NAME);
    const uint32_t zero = 0;
    // The rest of the record is intact and valid at this point, so the version alone decides that
    // it is made anew; added falls from 100 to 0.
    ASSERT_TRUE(write_bytes(file, rec + offsetof(hnsw_s, version), &zero, sizeof(zero)));
    h = zolvex_init(16, 0, base.c_str(), nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(has(log_take(), "creating a new Zolvex config with defaults\n"));
    EXPECT_EQ(1u, h->version);
    EXPECT_EQ(0u, h->added);
    record_close(h);
}

// A larger block 1 is another build's record (the macOS one is 2448 bytes):
// refused rather than overwritten.
TEST_F(RecordTest, LargerRecordBlockIsRefused) {
    const std::string base = dir / "m";
    const std::string file = block_file(base);
    // The allocator is called directly here, so the directories that zolvex_init would make have
    // to be made by hand.
    ASSERT_EQ(0, mkdir((base).c_str(), 0755));
    ASSERT_EQ(0, mkdir((base + "/brimto-zolvex").c_str(), 0755));
    ASSERT_EQ(0, mkdir((base + "/brimto-zolvex/0").c_str(), 0755));
    persistent_malloc_s* pm = persistent_malloc_init(file.c_str(), ZOLVEX_BLOCK_FILE_BYTES);
    ASSERT_NE(nullptr, pm);
    // Uses the id under which an opening looks for its record, so the block is found and its size
    // comes into play.
    hnsw_s* other = (hnsw_s*)persistent_malloc(pm, ZOLVEX_RECORD_ID, 2448, nullptr);
    ASSERT_NE(nullptr, other);
    memset(other, 0xA5, 2448);
    // Version, dimension and kind match the opening below, so the refusal can't rest on these
    // three.
    other->version = 1;
    other->dim = 16;
    other->kind = 0;
    persistent_malloc_destroy(pm);

    const std::string before = read_bytes(file, 0, 65536);
    EXPECT_EQ(nullptr, zolvex_init(16, 0, base.c_str(), nullptr));
    EXPECT_TRUE(has(log_take(), "Bad or mismatched configuration detected"));
    EXPECT_TRUE(before == read_bytes(file, 0, 65536));
}

// The metric the index was built with is rebuilt at reopening; a later
// setter replaces it.
TEST_F(RecordTest, MetricSurvivesReopen) {
    const std::string base = dir / "metric";
    const int dim = 16;
    // The inner product of q is 2 with a and 1 with b, so a ranks first. By L2 distance b is at 0
    // and a at 1, so b ranks first. One comparison thus tells the two families apart.
    float q[dim] = {1}, a[dim] = {2}, b[dim] = {1};
    struct {
        int kind;
        bool ip;  // ranks a (larger product) before b (the same vector)
        int stored;
    } rows[] = {{ZOLVEX_METRIC_IP, true, ZOLVEX_METRIC_IP},
                // Any other kind builds the inner product and is stored as it.
                {9, true, ZOLVEX_METRIC_IP},
                {ZOLVEX_METRIC_L2SQ, false, ZOLVEX_METRIC_L2SQ},
                {ZOLVEX_METRIC_L2, false, ZOLVEX_METRIC_L2}};
    for (const auto& r : rows) {
        hnsw_s* h = zolvex_init(dim, 0, base.c_str(), nullptr);
        ASSERT_NE(nullptr, h);
        zolvex_set_distance_type(h, r.kind);
        const float self = h->ref_dist_self, inverse = h->ref_dist_inverse;
        // Clears the metric object, so the next opening has only the stored metric to work from.
        record_close(h);

        h = zolvex_init(dim, 0, base.c_str(), nullptr);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(r.stored, h->metric);
        ASSERT_NE(nullptr, h->distance_fn);
        ASSERT_NE(nullptr, h->metric_object);
        EXPECT_EQ(h->metric_object->get_distance_function(), h->distance_fn);
        EXPECT_EQ(r.ip, dynamic_cast<DistanceInnerProduct*>(h->metric_object) != nullptr) << r.kind;
        // A smaller result means nearer, so the inner product function has to give the larger
        // product the smaller value.
        EXPECT_EQ(r.ip, h->distance_fn(q, a, dim) < h->distance_fn(q, b, dim)) << r.kind;
        // Exact float equality is intended: the reference distances must come through the
        // reopening unchanged.
        EXPECT_EQ(self, h->ref_dist_self);
        EXPECT_EQ(inverse, h->ref_dist_inverse);
        if (r.ip) {
            // Accepted because nothing has been added yet. The order of a and b then flips, which
            // shows that the function was exchanged along with the object.
            zolvex_set_distance_type(h, ZOLVEX_METRIC_L2SQ);
            EXPECT_EQ(ZOLVEX_METRIC_L2SQ, h->metric);
            EXPECT_NE(nullptr, dynamic_cast<DistanceL2Square*>(h->metric_object));
            EXPECT_LT(h->distance_fn(q, b, dim), h->distance_fn(q, a, dim));
        }
        record_close(h);
        // Without this, the next row would open a record that already holds a metric.
        ASSERT_EQ(0, unlink(block_file(base).c_str()));
    }

    // Never set: the layout installs its default later.
    hnsw_s* h = zolvex_init(dim, 0, base.c_str(), nullptr);
    ASSERT_NE(nullptr, h);
    record_close(h);
    h = zolvex_init(dim, 0, base.c_str(), nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(ZOLVEX_METRIC_NONE, h->metric);
    EXPECT_EQ(nullptr, h->metric_object);
    EXPECT_EQ(nullptr, h->distance_fn);
    record_close(h);
}

// ---- setters ----

TEST_F(RecordTest, SetterEdgeCases) {
    hnsw_s* h = zolvex_init(8, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, h);
    log_take();

    // Zero and negative counts are ignored, and counts above 16 are cut to 16. The neighbors and
    // radius setters instead return -1 and keep the old value.
    zolvex_set_partitions(h, 0);
    zolvex_set_partitions(h, -3);
    EXPECT_EQ(2u, h->partitions);
    zolvex_set_partitions(h, 40);
    EXPECT_EQ(16u, h->partitions);
    zolvex_set_partitions(h, 5);
    EXPECT_EQ(5u, h->partitions);

    // The largest accepted argument, 512, is stored as 1024, which is also the largest value that
    // a reopening takes. 513 would give 1026, which it refuses.
    for (int bad : {0, -1, 513, 0x7fffffff}) EXPECT_EQ(-1, zolvex_set_neighbors_count(h, bad)) << bad;
    EXPECT_EQ(32u, h->neighbors);
    EXPECT_EQ(0, zolvex_set_neighbors_count(h, 512));
    EXPECT_EQ(1024u, h->neighbors);

    // Accepts 1 to 65535, the same range that is checked when a record is reopened.
    for (int bad : {0, -5, 65536}) EXPECT_EQ(-1, zolvex_set_radius(h, bad)) << bad;
    EXPECT_EQ(100u, h->radius);
    EXPECT_EQ(0, zolvex_set_radius(h, 65535));
    EXPECT_EQ(65535u, h->radius);

    zolvex_set_parallel_search_jobs(h, 0);
    EXPECT_EQ(128, h->parallel_search_jobs);
    // Only positive values switch it on, and the field holds 0 or 1: -1 gives 0 and 3 gives 1.
    zolvex_enable_huges_pages(h, -1);
    EXPECT_EQ(0, h->huge_pages);
    zolvex_enable_huges_pages(h, 3);
    EXPECT_EQ(1, h->huge_pages);

    zolvex_set_distance_type(h, ZOLVEX_METRIC_NONE);
    EXPECT_EQ(0, h->metric);
    EXPECT_EQ(nullptr, h->metric_object);

    zolvex_set_disk_index(h, "/somewhere");
    EXPECT_STREQ("/somewhere", h->index_dir);
    zolvex_set_disk_index(h, nullptr);
    EXPECT_EQ(nullptr, h->index_dir);

    // Memory-shaping values are fixed once the memory is laid out.
    zolvex_set_alloc_units(h, 5000, 0);
    zolvex_available_memory(h, 1 << 20);
    EXPECT_EQ(5000u, h->alloc_units);
    EXPECT_EQ(0, h->alloc_units_flag);
    // A non-null vectors pointer is what marks the memory as laid out. The address is made up, so
    // it is put back to null before the calls further down.
    h->vectors = (vectpool_c*)0x1000;
    zolvex_set_alloc_units(h, 7, 1);
    zolvex_available_memory(h, 7);
    EXPECT_EQ(5000u, h->alloc_units);
    EXPECT_EQ(0, h->alloc_units_flag);
    EXPECT_EQ(1u << 20, h->available_memory);
    h->vectors = nullptr;

    float v[8] = {1, 2, 3};
    EXPECT_EQ(0, zolvex_is_indexed(h, v));

    // In memory: no disk cache (logged), no file removal (silent).
    zolvex_set_max_ram_usage(h, 10);
    zolvex_destroy_disk_index(h, 1);
    EXPECT_EQ(0u, h->disk_cache);
    EXPECT_EQ(0, h->destroy_on_delete);
    std::string log = log_take();
    // Exactly one line for two calls: the cache setter logs its refusal, and the request to delete
    // files passes without a word.
    EXPECT_EQ(1, (int)std::count(log.begin(), log.end(), '\n')) << log;
    EXPECT_TRUE(has(log, "Cache can be enabled in On-Disk mode only\n")) << log;

    zolvex_print_debug_info(h);
    EXPECT_TRUE(has(log_take(), "max search count: 0 nid 0\n"));
    record_close(h);

    h = zolvex_init(8, 0, (dir / "disk").c_str(), nullptr);
    ASSERT_NE(nullptr, h);
    log_take();
    // The same two calls as in memory, now taking effect because the index is on disk.
    zolvex_set_max_ram_usage(h, 10);
    EXPECT_EQ(10u, h->disk_cache);
    zolvex_destroy_disk_index(h, 1);
    EXPECT_EQ(1, h->destroy_on_delete);
    log = log_take();
    EXPECT_TRUE(has(log, "**CRITICAL**")) << log;
    EXPECT_TRUE(has(log, "Warning: Zolvex index files will be deleted when the Zolvex instance is removed."))
        << log;
    zolvex_destroy_disk_index(h, 0);
    EXPECT_EQ(0, h->destroy_on_delete);
    // Withdrawing the request is silent. An exact empty string also rules out the text that
    // log_take returns for a lost marker.
    EXPECT_EQ("", log_take());
    record_close(h);
}

}  // namespace
