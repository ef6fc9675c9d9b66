// Sorted candidate lists.
//
// A doubly linked list of (data pointer, float value) links kept in ascending
// order of value; among equal values the newest link comes first. Inserts
// start from whichever is nearest in value: the head, the tail or the link of
// the previous middle insert, since candidate lists receive runs of inserts
// at similar distances. A NaN value sorts after every number.
//
// Links are either supplied by the caller (typically embedded in its own
// elements) or taken from a bump pool of the list's own; removing a link
// never returns it to the pool, reset empties the pool at once. The list has
// no size limit; its users trim it.
//
// A list belongs to one thread at a time; nothing here locks.
#pragma once

#include <stdint.h>

// 32 bytes and only 4-byte aligned, so that a link can sit at any 4-byte
// offset inside a caller's element (e.g. 12 bytes into a 44-byte element
// carved back to back from a block pool); every access to its fields is then
// well defined whatever the element's alignment.
struct __attribute__((packed, aligned(4))) linklist_link_s {
    linklist_link_s* next;  // toward larger values
    linklist_link_s* prev;
    void* data;
    float value;
    uint32_t flag;  // 0 on insert; free for the owner's use
};
static_assert(sizeof(linklist_link_s) == 32, "a link is 32 bytes");
static_assert(alignof(linklist_link_s) == 4, "a link needs only 4-byte alignment");

struct linklist_t {
    linklist_link_s* head;  // smallest value
    linklist_link_s* tail;
    linklist_link_s* hint;  // the last middle insert, or null
    uint32_t front_count;   // links taken by front()
    uint32_t back_count;    // counted down by back() and trim()
    int64_t size;
};

enum linklist_result_type { LINKLIST_LESS = -1, LINKLIST_EQUAL = 0, LINKLIST_GREATER = 1 };
struct sortedlist_cmpctx_s;
typedef linklist_result_type (*sortedlist_compare_fn)(void*, void*, sortedlist_cmpctx_s*);

// Inserts link with value; the insert behind both add operations.
void linklist_insert_sorted(linklist_t* list, linklist_link_s* link, float value);
// Puts link with value at the tail, in constant time, for a caller that
// builds a list in ascending order (a value below the tail's would break the
// order; equal values then keep the order they came in).
void linklist_append(linklist_t* list, linklist_link_s* link, float value);

class sortedlist_c {
public:
    linklist_t list;
    int debug;
    sortedlist_compare_fn compare;  // kept, never called: the order is by value
    void* pool;                     // allocpool giving links to add(void*, float), or null

    // size != 0 without a pool makes a pool of size 32-byte links.
    // OWNERSHIP: the destructor destroys `pool`, also a pool passed in here;
    // a caller that hands over its pool must not destroy it itself.
    sortedlist_c(int size, void* pool, sortedlist_compare_fn compare);
    ~sortedlist_c();
    sortedlist_c(const sortedlist_c&) = delete;
    sortedlist_c& operator=(const sortedlist_c&) = delete;

    void set_debug(int d) { debug = d; }
    // Empties the list and its pool.
    void reset();
    // Takes a link from the pool for data; -1 when there is no pool or it is used up.
    int add(void* data, float value);
    // Inserts the caller's link, whose data the caller has set; 0.
    int add(linklist_link_s* link, float value);
    // Inserts the link that begins 16 bytes before data; 0.
    int add_using_data(void* data, float value);

    // Remove and return the data of the head or tail link; null when empty.
    void* front();
    void* back();
    void* peek_front() const { return list.head ? list.head->data : nullptr; }
    void* peek_back() const { return list.tail ? list.tail->data : nullptr; }
    linklist_link_s* get_head() const { return list.head; }
    int size() const { return (int)list.size; }
    // Removes tail links until at most n remain.
    void trim(int n);
    // Calls fn with each link's data from the head (the tail for iterate_back);
    // stops after the first call that returns a negative value.
    void iterate(int (*fn)(void* data));
    void iterate_back(int (*fn)(void* data));
};
