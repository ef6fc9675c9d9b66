// Teardown of an index.
//
// zolvex_free stops the index's indexing threads and search workers, waits
// until every one of them has let go of the record, then releases everything
// the record owns, ends the index's use of the shared result cache, removes
// the index's own files when that was asked for (exactly the block file and
// the chunk files its stores name, never another index's), releases the
// record and closes its block allocator. Called on one of the engine's own
// threads (a search worker, an indexing thread, or inside an index-ready
// callback) it hands the work to a destroy thread and returns at once.
#pragma once

struct hnsw_s;

void zolvex_free(hnsw_s* hnsw);
void* zolvex_destroy_thread(void* hnsw);
