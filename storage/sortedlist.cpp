/*
 * Keeps links in ascending float order by picking a starting link close to the new value and
 * walking from there to its place. Sorted insert and append share one step that fills in the link
 * and handles the empty list, then splice it after a known neighbour. Removal at either end and
 * trimming share one unlink. These helpers keep head, tail, hint and size in step, so links must
 * not be rewired outside them.
 */
#include "storage/sortedlist.h"

#include <math.h>
#include <stddef.h>

#include "runtime/allocpool.h"
#include "runtime/log.h"

static void insert_after(linklist_t* list, linklist_link_s* at, linklist_link_s* link) {
    linklist_link_s* next = at->next;
    link->prev = at;
    link->next = next;
    at->next = link;
    if (next != NULL)
        next->prev = link;
    else
        list->tail = link;
}

// Counts link in with value; true when the list was empty and link is now
// all of it, else the caller puts it in place.
static bool begin_insert(linklist_t* list, linklist_link_s* link, float value) {
    link->value = value;
    link->flag = 0;
    link->next = NULL;
    link->prev = NULL;
    list->size++;
    if (list->head != NULL) return false;
    list->head = list->tail = link;
    return true;
}

void linklist_insert_sorted(linklist_t* list, linklist_link_s* link, float value) {
    if (begin_insert(list, link, value)) return;
    linklist_link_s* head = list->head;
    linklist_link_s* tail = list->tail;
    // NaN goes to the tail; the walks below then treat it as larger than any
    // number (every comparison with it is false), so the order stays total.
    if (isnan(value)) {
        insert_after(list, tail, link);
        return;
    }
    // A value equal to the head's goes in front of it, newest first among equals. When the head is
    // NaN the whole list is NaN, so a number goes before all of it.
    if (value <= head->value || isnan(head->value)) {
        link->next = head;
        head->prev = link;
        list->head = link;
        return;
    }
    if (value > tail->value) {
        insert_after(list, tail, link);
        return;
    }

    // head->value < value <= tail->value (or tail is NaN): some link lies
    // below value, so the backward walks stop before running off the head.
    const float from_head = value - head->value;
    // A lone link would have met one of the tests above, so tail->prev exists here. With a NaN
    // tail, from_tail is NaN, both tests on it fail and the search starts at the head.
    const float from_tail = tail->value - value;
    linklist_link_s* at;
    linklist_link_s* hint = list->hint;
    if (hint != NULL && fabsf(value - hint->value) < from_head && fabsf(value - hint->value) < from_tail) {
        at = hint;
        while (!(at->value < value)) at = at->prev;
    } else if (from_head > from_tail) {
        // In 1, 8, 8, 9 a new 8 is 7 from the head and 1 from the tail: the walk starts at the
        // second 8, goes back to 1, and the new link lands before both.
        at = tail->prev;
        while (!(at->value < value)) at = at->prev;
    } else {
        at = head;
    }
    for (linklist_link_s* n = at->next; n != NULL && n->value < value; n = n->next) at = n;
    insert_after(list, at, link);
    list->hint = link;
}

void linklist_append(linklist_t* list, linklist_link_s* link, float value) {
    if (!begin_insert(list, link, value)) insert_after(list, list->tail, link);
}

// Unlinks a link that is in the list.
static void unlink(linklist_t* list, linklist_link_s* link) {
    linklist_link_s* prev = link->prev;
    linklist_link_s* next = link->next;
    if (prev != NULL)
        prev->next = next;
    else
        list->head = next;
    if (next != NULL)
        next->prev = prev;
    else
        list->tail = prev;
    link->next = NULL;
    link->prev = NULL;
    // A hint left on a removed link would start a later walk outside the list.
    if (list->hint == link) list->hint = NULL;
    list->size--;
}

sortedlist_c::sortedlist_c(int size, void* pool_, sortedlist_compare_fn compare_)
    : list{}, debug(0), compare(compare_), pool(pool_) {
    // A pool passed in wins and size is then ignored; with neither, add(void*, float) returns -1.
    if (pool == nullptr && size != 0) pool = allocpool_init((int)sizeof(linklist_link_s), size);
}

sortedlist_c::~sortedlist_c() {
    if (pool != nullptr) allocpool_destroy(pool);
}

void sortedlist_c::reset() {
    if (pool != nullptr) allocpool_reset(pool);
    // Clears the counters too, and the hint, which could otherwise point into the emptied pool.
    list = linklist_t{};
}

int sortedlist_c::add(void* data, float value) {
    if (pool == nullptr) return -1;
    linklist_link_s* link = (linklist_link_s*)allocpool_alloc(pool);
    if (link == nullptr) return -1;
    link->data = data;
    linklist_insert_sorted(&list, link, value);
    return 0;
}

int sortedlist_c::add(linklist_link_s* link, float value) {
    linklist_insert_sorted(&list, link, value);
    return 0;
}

int sortedlist_c::add_using_data(void* data, float value) {
    // data is the address of a link's data field, not a payload: stepping back over the two 8-byte
    // pointers before it gives the link.
    const int offset = (int)offsetof(linklist_link_s, data);
    LOG_E("offset %d\n", offset);
    linklist_insert_sorted(&list, (linklist_link_s*)((char*)data - offset), value);
    return 0;
}

void* sortedlist_c::front() {
    linklist_link_s* link = list.head;
    if (link == nullptr) return nullptr;
    unlink(&list, link);
    list.front_count++;
    return link->data;
}

void* sortedlist_c::back() {
    linklist_link_s* link = list.tail;
    if (link == nullptr) return nullptr;
    unlink(&list, link);
    list.back_count--;
    return link->data;
}

void sortedlist_c::trim(int n) {
    if (n < 0) n = 0;
    while (list.size > n) {
        unlink(&list, list.tail);
        list.back_count--;
    }
}

void sortedlist_c::iterate(int (*fn)(void* data)) {
    // next is read after fn returns, so fn must not remove or free the link it is called for.
    for (linklist_link_s* l = list.head; l != nullptr; l = l->next)
        if (fn(l->data) < 0) return;
}

void sortedlist_c::iterate_back(int (*fn)(void* data)) {
    for (linklist_link_s* l = list.tail; l != nullptr; l = l->prev)
        if (fn(l->data) < 0) return;
}
