// Documentation strings of the Python types and methods (reStructuredText
// fields). Included by zolvex.i before the declarations they describe.

%define %zdoc(NAME, TEXT)
%feature("docstring") NAME TEXT;
%enddef

// ---------------------------------------------------------------- module functions

%zdoc(zolvex_init, "Opens the core library at path and binds its factories; call it before anything else.

:type path: str
:param path: the core library file, such as libzolvex.so
:type second: str
:param second: ignored (None)
:type third: str
:param third: ignored (None)
:rtype: int
:return: 0, or -1 with one line on standard error when the file cannot be
    opened, is of another interface version or lacks a factory (an earlier
    binding then stays)")
%zdoc(createInstance, "Creates an index held in memory; prints its creation line on standard error.

The returned wrapper does not own the index: end it with destroy().

:type dim: int
:param dim: the dimension of its vectors, 1 to 524,288
:rtype: Zolvex
:return: the index, or None before zolvex_init or when the library refuses")
%zdoc(createOnDiskInstance, "Creates, or opens again, an index kept in files; prints its creation line on standard error.

The returned wrapper does not own the index: end it with destroy(). An index
is open in one place at a time. Its lock belongs to the process: no forked or
spawned worker holds it, and a worker opens the index once this process has
destroyed it; a file object this process opens on the index's block file and
closes gives the lock up.

:type dim: int
:param dim: the dimension of its vectors, 1 to 524,288 (a stored index must have it)
:type path: str
:param path: the directory, None for the per-user application-data directory
:type name: str
:param name: the index's name, None for the default
:rtype: Zolvex
:return: the index, or None before zolvex_init or when the library refuses")
%zdoc(getUtilsInstance, "The library's process-wide helpers.

:rtype: ZolvexUtils
:return: the helpers (never deleted, whatever thisown says), or None before zolvex_init")

// ---------------------------------------------------------------- records

%zdoc(zolvex_results_s, "Result record of a query session: count, alloced, merge_index, ids and dists.")
%zdoc(zolvex_result_ids_s, "Ids of a result: count per query, outputs (queries), alloced and ids.")
%zdoc(zolvex_result_dists_s, "Distances of a result: count, alloced and dists.")
%zdoc(zolvex_float_s, "A block of floats: count, alloced and data.")
%zdoc(zolvex_sharconf_s, "Shard configuration: total, id and path.")
%zdoc(zolvex_ids_s, "First and last id of a batch of added vectors, both included.")

// ---------------------------------------------------------------- listeners

%zdoc(ZolvexQueryListener, "Subclass to receive a query session's results and, when enabled, filter candidates.
Called on the library's search threads.")
%zdoc(ZolvexQueryListener::ZolvexOnFilter, "Decides whether a candidate may be part of the answer.

:type q: ZolvexQuery
:param q: the query session
:type id: int
:param id: the candidate's id
:rtype: object
:return: its truth value decides: true (1, True, a NumPy True) excludes the
    candidate, false keeps it; an answer whose truth value cannot be had is
    reported as unraisable and keeps it")
%zdoc(ZolvexQueryListener::ZolvexOnResult, "The query has completed; its results can be read.

:type q: ZolvexQuery
:param q: the query session")
%zdoc(ZolvexBulkQueryListener, "Subclass to learn when a bulk query has completed.")
%zdoc(ZolvexBulkQueryListener::ZolvexOnResult, "Every query of the bulk query has completed.

:type q: ZolvexBulkQuery
:param q: the bulk query")
%zdoc(ZolvexIndexListener, "Subclass to learn when an index has indexed its vectors.")
%zdoc(ZolvexIndexListener::ZolvexOnIndexUpdate, "The index has indexed the vectors it waited for.

:type index: Zolvex
:param index: the index
:type count: int
:param count: vectors indexed
:type total: int
:param total: vectors added")

// ---------------------------------------------------------------- query session

%zdoc(ZolvexQuery, "A query session of an index: repeated queries, their results and listener.

Made by Zolvex.createQuerySession. The wrapper does not own the session:
dropping it (or every wrapper of it) frees nothing, and the session lives
until destroy() ends it, or the index's destroy() does. Every call that
returns the session (getQuerySession, a listener's argument) makes a new
wrapper; all compare equal and hash alike, and after destroy() every one of
them raises RuntimeError. A wrapper's hash and equality follow the session it
was made for, also after destroy(): it stays where it is in sets and dicts,
and never equals a wrapper of another object, destroyed or not.

thisown is the wrapper's own flag, False on every wrapper the module makes.
Set to True, it makes that wrapper's release end the session as destroy()
would (a listener's argument is released when the callback returns); the
other wrappers then raise as after destroy().")
%zdoc(ZolvexQuery::destroy, "Waits for a query in flight, then releases the session.

Its listener's calls on other threads are waited for too. From inside its
own listener's call it does not wait for that call: a query in flight is
then dropped (no further result call), and the session is released once the
call returns. Afterwards every method of every wrapper of the session raises
RuntimeError. A second destroy() (through any wrapper, on any thread) ends
nothing more and returns, as the first does, once the session is released:
called from outside the session's callbacks, it waits for a destroy() made
from inside one. Result arrays that view the session's buffers, and its
result record, stay readable: the library releases the session when the last
of them is released.")
%zdoc(ZolvexQuery::getParent, "The index the session belongs to.

:rtype: Zolvex
:return: the index")
%zdoc(ZolvexQuery::getSessionId, "The session's id, as Zolvex.getQuerySession takes it.

:rtype: int
:return: the session id")
%zdoc(ZolvexQuery::getObject, "The object stored with setObject.

:rtype: object
:return: the object, or None")
%zdoc(ZolvexQuery::setObject, "Stores an object with the session, keeping a reference until releaseObject.

:type obj: object
:param obj: any object")
%zdoc(ZolvexQuery::setListener, "Sets the listener told of results (and asked about candidates when enableFilter is set).

The session keeps a reference to the listener until another one (or None)
is set or the session is destroyed: it need not be kept elsewhere.

:type listener: ZolvexQueryListener
:param listener: the listener, or None
:type enableFilter: int
:param enableFilter: non-zero to have every candidate filtered")
%zdoc(ZolvexQuery::setUserData, "Stores a pointer with the session.

:type data: ZolvexObject
:param data: any wrapper, or None")
%zdoc(ZolvexQuery::getUserData, "The pointer stored with setUserData.

:rtype: ZolvexObject
:return: the pointer, or None")
%zdoc(ZolvexQuery::setRadius, "Sets the search breadth of the session's queries.

:type radius: int
:param radius: 0 to 65,535; 0 (and anything below k) searches k wide, at least the index's neighbour count
:rtype: int
:return: 0, or -1 for a value out of range")
%zdoc(ZolvexQuery::query, "Starts a query for the k nearest vectors and returns without waiting for the answer.

It first waits until every vector added before the call is indexed (not for
vectors other threads add meanwhile); more() and refine() do not wait.

One caller drives a session: a query, more() or refine() asked while another
of the session is in flight or still starting (from another thread) is
refused with -1, never queued, and the query that runs is not disturbed; no
result callback comes for a refused one. Give each thread a session of its own.

:type vector: numpy.ndarray
:param vector: one vector (float32 preferred)
:type k: int
:param k: number of results wanted
:rtype: int
:return: 0, or -1 when refused")
%zdoc(ZolvexQuery::more, "Continues the last query with the k nearest vectors not answered since it (no id twice).

:rtype: int
:return: 0, or -1 when refused (as query(), also while another query of the session runs)")
%zdoc(ZolvexQuery::refine, "Searches again around the last answer.

:rtype: int
:return: 0, or -1 when refused (as query(), also while another query of the session runs)")
%zdoc(ZolvexQuery::filter, "Excludes an id from every later answer of the session.

:type id: int
:param id: the id to exclude
:rtype: int
:return: 0, or -1 when refused")
%zdoc(ZolvexQuery::getResults, "Waits for the query; getResults() returns the session's result record, getResults(copy) its ids.

The record, and the ids of getResults(0), are views of the session's
buffers, not copies: once the session runs its next query a view shows that
query's answer (or stale data), no longer this one. getResults(1) returns a
copy, which keeps this answer. A view stays readable for as long as it lives,
also after destroy().

:type copy: int
:param copy: 1 for a copy of the ids that the returned array owns, 0 for a view
:rtype: ZolvexResults or numpy.ndarray
:return: the record or int32 ids, nearest first; None when none can be given (asked from the session's own filter)")
%zdoc(ZolvexQuery::getResultIds, "Waits for the query and returns its ids as a view of the session's buffer.

A view is not a copy: once the session runs its next query it shows that
query's answer (or stale data), no longer this one. getResults(1) returns a
copy, which keeps this answer. A view stays readable for as long as it lives,
also after destroy().

:rtype: numpy.ndarray
:return: int32 ids, nearest first; None when none can be given (asked from the session's own filter)")
%zdoc(ZolvexQuery::getResultDists, "Waits for the query and returns its distances.

Without copy (or with 0) the array is a view of the session's buffer, not a
copy: once the session runs its next query it shows that query's distances
(or stale data), no longer these. copy=1 returns a copy, which keeps them. A
view stays readable for as long as it lives, also after destroy().

:type copy: int
:param copy: 1 for a copy that the returned array owns, 0 (the default) for a view
:rtype: numpy.ndarray
:return: float32 distances, nearest first; None when none can be given (asked from the session's own filter)")

// ---------------------------------------------------------------- bulk query

%zdoc(ZolvexBulkQuery, "Many query vectors answered in one call.

Made by Zolvex.createBulkQuerySession. The wrapper does not own the bulk
query: dropping it (or every wrapper of it) frees nothing, and the bulk query
lives until destroy() ends it, or the index's destroy() does. A listener's
argument is a new wrapper of it that compares equal and hashes alike; after
destroy() every wrapper raises RuntimeError. A wrapper's hash and equality
follow the bulk query it was made for, also after destroy(): it stays where
it is in sets and dicts, and never equals a wrapper of another object.

thisown is the wrapper's own flag, False on every wrapper the module makes.
Set to True, it makes that wrapper's release end the bulk query as destroy()
would; the other wrappers then raise as after destroy().")
%zdoc(ZolvexBulkQuery::destroy, "Waits for a bulk query in flight, then releases everything.

Afterwards every method of every wrapper of the bulk query raises
RuntimeError. Calls into it that other threads are making, and its
listener's call, are waited for too, except from inside a listener's call
(it is then released once that call returns). A second destroy() (through
any wrapper, on any thread) ends nothing more and returns, as the first
does, once the bulk query is released; from outside a listener's call it
waits for a destroy() made inside one.")
%zdoc(ZolvexBulkQuery::setListener, "Sets the listener told when a bulk query has completed.

The bulk query keeps a reference to the listener until another one (or
None) is set or the bulk query is destroyed: it need not be kept elsewhere.
Clearing the listener waits for its call in progress (and ends a chain: see
query).

:type listener: ZolvexBulkQueryListener
:param listener: the listener, or None")
%zdoc(ZolvexBulkQuery::setUserData, "Stores a pointer with the bulk query.

:type data: ZolvexObject
:param data: any wrapper, or None")
%zdoc(ZolvexBulkQuery::getUserData, "The pointer stored with setUserData.

:rtype: ZolvexObject
:return: the pointer, or None")
%zdoc(ZolvexBulkQuery::setRadius, "Sets the search breadth of every row, as a query session's.

:type radius: int
:param radius: 0 to 65,535; 0 (and anything below k) searches k wide, at least the index's neighbour count
:rtype: int
:return: 0, or -1 for a value out of range")
%zdoc(ZolvexBulkQuery::query, "Answers every row of a matrix; returns at once with a listener, else once most rows are done.

Every row waits as ZolvexQuery.query does, for the vectors added before this call.

A listener may start the next bulk query from its call (a chain). Another
thread's query or setListener(None) on the same bulk query waits for the
listener's call in progress, not for the chain: the chain's next start made
from that call is refused (-1) while the other thread waits, and its query
or clearing takes the turn. A query with no rows (or whose every row is
refused) completes inside its start, calling the listener there: a chain of
those nests, and is refused (-1) at the eighth nested call.

:type vectors: numpy.ndarray
:param vectors: one query vector per row
:type k: int
:param k: number of results per row
:rtype: int
:return: 0, or -1 when refused")
%zdoc(ZolvexBulkQuery::getResultIds, "Waits for every row and returns the ids, one row per query.

:type copy: int
:param copy: accepted for symmetry; the array always owns its buffer
:rtype: numpy.ndarray
:return: int32 ids")
%zdoc(ZolvexBulkQuery::getResults, "Same as getResultIds(0).

:rtype: numpy.ndarray
:return: int32 ids")
%zdoc(ZolvexBulkQuery::printResults, "Prints the ids of the last bulk query.")

// ---------------------------------------------------------------- index

%zdoc(Zolvex, "An index of float32 vectors of one dimension. Made by createInstance or createOnDiskInstance.

The wrapper does not own the index: dropping it (or every wrapper of it)
frees nothing, and the index keeps its memory, files and threads until
destroy() ends it (with its query sessions and bulk queries). Every call that
returns the index (getParent, a listener's argument) makes a new wrapper; all
compare equal and hash alike, and after destroy() every one of them raises
RuntimeError. A wrapper's hash and equality follow the index it was made for,
also after destroy(): it stays where it is in sets and dicts, and never
equals a wrapper of another object, destroyed or not (nor one of an index
made later at the same address).

thisown is the wrapper's own flag, False on every wrapper the module makes.
Set to True, it makes that wrapper's release end the index as destroy()
would; the other wrappers, and those of its sessions, then raise as after
destroy().")
%zdoc(Zolvex::getId, "The index's id in the process.

:rtype: int
:return: the id")
%zdoc(Zolvex::destroy, "Releases the index, and first its query sessions and bulk queries not yet destroyed.

Afterwards every method of every wrapper of the index and of those sessions
raises RuntimeError. It first waits for calls into them that other threads
are making, and for their listeners' calls running elsewhere; when it
returns, the index is released, and an on-disk index's files are closed and
unlocked (its name can be opened again at once), also in an exit handler.
So does every later destroy() of the index, through any wrapper and on any
thread: it ends nothing more, and returns once the index is released. Two
things keep it longer:

- Called from a listener's call (of any object), or from a call that such a
  call is making, it cannot wait for that call: it returns at once, and the
  index is released once the call has returned. Until then an opening of
  its name gives None; a destroy() made meanwhile outside such calls waits
  for the release.
- Result arrays that view a session's buffers stay readable: the library
  releases the session, and then the index, when the last of them is
  released.")
%zdoc(Zolvex::getObject, "The object stored with setObject.

:rtype: object
:return: the object, or None")
%zdoc(Zolvex::setObject, "Stores an object with the index, keeping a reference until releaseObject.

:type obj: object
:param obj: any object")
%zdoc(Zolvex::get_base, "Internal structure of the index.

:type type: int
:param type: which structure
:rtype: ZolvexObject
:return: its address, or None")
%zdoc(Zolvex::this_is_preproduction_software, "Agreement to use preproduction software; an index starts agreed.

So addVectors adds its rows without this call. After 0, addVectors adds nothing
and returns ids (0, 0) until the call is made again with another value;
addVector is not affected.

:type agree: int
:param agree: 0 to withdraw the agreement, any other value to give it")
%zdoc(Zolvex::validateParameters, "Whether the index's id stays retired after destroy.

:type validate: int
:param validate: 1 to keep ids unique")
%zdoc(Zolvex::setIndexListener, "Sets the listener told once count vectors (0: all added) are indexed.

The index keeps a reference to the listener until another one (or None) is
set or the index is destroyed: it need not be kept elsewhere.

:type listener: ZolvexIndexListener
:param listener: the listener, or None
:type count: int
:param count: vectors to wait for, 0 for all")
%zdoc(Zolvex::syncToDisk, "Flushes the file-backed stores not flushed for interval seconds.

:type interval: int
:param interval: seconds")
%zdoc(Zolvex::setAllocationUnits, "Sets the allocation unit of the index's stores.

:type units: int
:param units: vectors per unit")
%zdoc(Zolvex::enableDiskCache, "Holds part of an on-disk index in RAM.

:type size: int
:param size: 1 to 99 for a percentage of memory, else bytes")
%zdoc(Zolvex::testDiskPerformance, "Measures the random-I/O rate of the drive under path.

:type path: str
:param path: a directory
:type block_size: int
:param block_size: bytes per operation, 0 for 4096
:type file_size: int
:param file_size: bytes of the test file, 0 for 100 MiB
:type duration: int
:param duration: seconds
:type forced: int
:param forced: non-zero to measure again")
%zdoc(Zolvex::enableHugePages, "Uses huge pages where the system allows.

:type enable: int
:param enable: 1 to enable")
%zdoc(Zolvex::setNUMANode, "Binds the index's memory to a NUMA node.

:type node: int
:param node: the node")
%zdoc(Zolvex::setQuantization, "Selects the quantization algorithm.

:type algo: int
:param algo: the algorithm")
%zdoc(Zolvex::setQuantizationThreshold, "Sets the quantization threshold.

:type threshold: float
:param threshold: the threshold")
%zdoc(Zolvex::setPatternProbes, "Sets the number of partitions (1 to 16).

:type probes: int
:param probes: partitions")
%zdoc(Zolvex::setConstellationSize, "Sets the neighbours per vector (twice the size).

:type size: int
:param size: 1 to 512
:rtype: int
:return: 0, or -1 for a value out of range")
%zdoc(Zolvex::setRadius, "Sets the breadth of the searches that link each added vector into the graph; queries take theirs from their session.

:type radius: int
:param radius: 1 to 65,535
:type level: int
:param level: graph level, -1 for all
:rtype: int
:return: 0, or -1 for a value out of range")
%zdoc(Zolvex::setThreads, "Sets the indexing threads; 0 indexes in the adding thread.

:type threads: int
:param threads: threads")
%zdoc(Zolvex::setQueryThreads, "Sets the search threads and the search queue's length.

:type threads: int
:param threads: threads, 0 for no limit
:type maxqueue: int
:param maxqueue: queued jobs")
%zdoc(Zolvex::setIndexOptimization, "Sets the indexing optimisation.

:type val: int
:param val: the value")
%zdoc(Zolvex::setSearchOptimization, "Sets the search optimisation.

:type val: int
:param val: the value")
%zdoc(Zolvex::setDistanceType, "Selects the distance: Zolvex.L2Square, Zolvex.L2 or Zolvex.InnerProduct.

Fixed once the index holds vectors: another distance is logged and ignored,
the same one again changes nothing.

:type distance_type: int
:param distance_type: the distance kind")
%zdoc(Zolvex::setMipsMode, "Selects maximum inner-product search.")
%zdoc(Zolvex::setNormalize, "Does nothing: the index never reads this setting and keeps vectors as given.

Callers that need unit-length vectors (for Cosine, which ranks by the inner
product) scale what they add and query themselves, with normalize.

:type enable: int
:param enable: ignored")
%zdoc(Zolvex::enableDuplicateDetection, "Detects vectors added twice.

:type level: int
:param level: the detection level")
%zdoc(Zolvex::isIndexed, "Whether a vector is indexed.

:type vector: ZolvexObject
:param vector: a 'float *' holder
:rtype: int
:return: 1 or 0")
%zdoc(Zolvex::isDuplicate, "Whether a vector is within threshold of one indexed.

:type vector: ZolvexObject
:param vector: a 'float *' holder
:type threshold: float
:param threshold: the distance
:rtype: int
:return: 1 or 0")
%zdoc(Zolvex::setDuplicateThreshold, "Sets how duplicates are treated.

:type enable: int
:param enable: 1 to enable
:type threshold: float
:param threshold: the distance
:type overwrite: int
:param overwrite: 1 to overwrite the earlier vector")
%zdoc(Zolvex::addVector, "Adds one vector.

Adds to one index from several threads take turns (each waits without the
interpreter lock), so every call gets ids of its own. A vector holding a NaN
takes its id but is never answered (deleting or undeleting it changes
nothing; distance to it is NaN).

:type vector: numpy.ndarray
:param vector: the vector (float32 preferred)
:type mask: int
:param mask: label bits
:rtype: int
:return: the vector's id")
%zdoc(Zolvex::addVectors, "Adds the rows of a matrix in order; stops at the first row that cannot be stored.

Adds to one index from several threads take turns (each waits without the
interpreter lock), so every call gets the consecutive ids of its own rows. A
row holding a NaN takes its id but is never answered; the rows after it are
added.

:type vectors: numpy.ndarray
:param vectors: one vector per row (float32 preferred)
:rtype: ZolvexIDs
:return: the first and last id added (consecutive); 0 and 0 when none was")
%zdoc(Zolvex::deleteVector, "Marks a vector deleted (or undeleted).

:type id: int
:param id: the vector's id
:type undelete: int
:param undelete: 1 to undelete")
%zdoc(Zolvex::deleteVectors, "Marks vectors deleted (or undeleted).

:type ids: ZolvexObject
:param ids: a 'uint32_t *' holder
:type count: int
:param count: number of ids
:type undelete: int
:param undelete: 1 to undelete")
%zdoc(Zolvex::waitForIndexReady, "Blocks until every vector added before the call is indexed.

Vectors other threads add while it waits are not waited for: under a steady
ingest it returns once the backlog it found is indexed.")
%zdoc(Zolvex::isIndexReady, "Whether every added vector is indexed.

:rtype: int
:return: 1 or 0")
%zdoc(Zolvex::destroyIndexOnDelete, "Removes the index's files when it is destroyed.

:type destroy: int
:param destroy: 1 to remove")
%zdoc(Zolvex::createQuerySession, "Creates a query session.

:type radius: int
:param radius: search breadth of its queries, 0 to 65,535 (see ZolvexQuery.setRadius)
:type count: int
:param count: results to make room for, 0 for the default, at most 32,767
:rtype: ZolvexQuery
:return: the session, or None for a value out of range or memory that cannot be laid out")
%zdoc(Zolvex::createBulkQuerySession, "Creates a bulk query.

:type radius: int
:param radius: search breadth of its rows, 0 to 65,535 (see ZolvexQuery.setRadius)
:rtype: ZolvexBulkQuery
:return: the bulk query, or None")
%zdoc(Zolvex::getQuerySession, "The query session of an id.

:type sid: int
:param sid: the session id
:rtype: ZolvexQuery
:return: the session, or None")
%zdoc(Zolvex::distance(const float*, const float*), "Distance between two vectors.

:type v1: ZolvexObject
:param v1: a 'float *' holder
:type v2: ZolvexObject
:param v2: a 'float *' holder
:rtype: float
:return: the distance")
%zdoc(Zolvex::distance(uint32_t, const float*), "Distance between a stored vector and a vector.

:type id: int
:param id: the stored vector's id
:type v: ZolvexObject
:param v: a 'float *' holder
:rtype: float
:return: the distance, NaN for an id of no vector")
%zdoc(Zolvex::normalize, "Scales a float32 vector to unit length in place.

:type v_inplace: numpy.ndarray
:param v_inplace: a C-contiguous float32 vector")

// ---------------------------------------------------------------- utilities

%zdoc(ZolvexUtils, "Process-wide helpers. Made by getUtilsInstance.")
%zdoc(ZolvexUtils::printMemoryUsage, "Logs the process's memory use.

:type name: str
:param name: a title
:type level: int
:param level: ignored")
%zdoc(ZolvexUtils::deleteFiles, "Deletes files by age and extension.

:type directory: str
:param directory: the directory
:type ageinseconds: int
:param ageinseconds: minimum age
:type extension: str
:param extension: file extension, None for all
:type reverse: int
:param reverse: 1 to delete the younger files instead
:rtype: int
:return: the number of files deleted")
%zdoc(ZolvexUtils::getRandom32, "A random 32-bit number.

:rtype: int
:return: the number, read signed")
%zdoc(ZolvexUtils::getRandom32Max, "A random number below max.

:type max: int
:param max: the bound
:rtype: int
:return: the number")
%zdoc(ZolvexUtils::getRandom64, "A random 64-bit number, cut to its low 32 bits.

:rtype: int
:return: the number, read signed")
%zdoc(ZolvexUtils::getRandom, "A random float in [0, 1).

:rtype: float
:return: the number")
