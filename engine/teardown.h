// Teardown of an index.
//
// zolvex_free stops the index's indexing threads and search workers, waits
// until every one of them has let go of the record, then releases everything
// the record owns, ends the index's use of the shared result cache, removes
// the index's own files when that was asked for (exactly the chunk files its
// stores name, those a restore set aside, and the block file, never another
// index's), releases the record and closes its block allocator. Called on
// one of the engine's own threads (a search worker, an indexing thread, or
// inside an index-ready callback) it hands the work to a destroy thread and
// returns at once.
//
// Removing the files (destroy-on-delete) happens while the block file is
// still open and locked, so no other opening of the name can begin before it
// is over: the record is marked as being removed and the mark flushed, then
// the chunk files go, then the block file, last. A removal cut short (a
// kill, a file that cannot be removed) leaves the marked record, and the
// next opening of the name finishes it and starts a new index. In a
// directory where nothing can be removed nothing is marked: the index stays
// whole (logged).
#pragma once

struct hnsw_s;
struct persistent_malloc_s;

void zolvex_free(hnsw_s* hnsw);
void* zolvex_destroy_thread(void* hnsw);

// Removes the files of index `name` in `dir` whose block file `pm` holds
// open (and locked): the chunk files of every store and those set aside,
// then, last, the block file. 0, or -1 (errno set) when the directory
// cannot be listed or a file cannot be removed; the block file then stays.
// *step counts the steps for the hook below.
int zolvex_remove_index_files(persistent_malloc_s* pm, const char* dir, const char* name, unsigned* step);

// For tests: when set, called at each step of removing an on-disk index's
// files (destroy-on-delete), with the steps done so far counted from 0.
extern void (*zolvex_removal_hook)(unsigned step);
