/*
 * Helpers for C strings: trimming, copying, searching, splitting, tag and value parsing, and
 * conversion to and from hexadecimal and base-32 text. Most work on the caller's buffers;
 * free_and_strndup is the one that allocates. The splitters that take a writable string put
 * terminators into it and return pointers into it, so the buffer must outlive the tokens. Many
 * searches and copies take a length n and stop at n or at the terminator, whichever comes first,
 * but in some functions an n of 0 or less means the whole string. uint_encode_to_string and
 * uint_decode_from_string form a pair with a length and a checksum.
 */
#include "runtime/strutil.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "runtime/bits.h"
#include "runtime/log.h"
#include "runtime/random.h"

// The cast matters: isspace is undefined for negative values, which a plain char above 127 may be.
static inline bool is_ws(char c) { return isspace((unsigned char)c) != 0; }

// Bits 31-63 are clear: a value of 32 bits or more keeps its top bit, so the
// code stays one-to-one over every chunk-file name. Changing it renames every
// chunk file of every index.
static const uint64_t kNameScramble = 0x000000005A3C96E1ULL;

// Writes base 32 with digits a-z and 0-5, most significant first, without padding: unscrambled, 0
// gives "a", 31 gives "5" and 32 gives "ba". out needs 14 bytes, as 64 bits make up to 13 digits.
int string_hex_compress(uint64_t v, int scramble, char* out) {
    if (scramble) v ^= kNameScramble & mask_from_bitwidth(v);
    char tmp[14];
    int n = 0;
    // The body runs at least once, so that 0 still gets a digit. Digits come out lowest first,
    // hence the reversed copy below.
    do {
        unsigned d = (unsigned)(v & 31);
        tmp[n++] = d < 26 ? (char)('a' + d) : (char)('0' + (d - 26));
        v >>= 5;
    } while (v);
    for (int i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
    return n;
}

// n is the full size of dst, terminator included: "abcdef" with n = 4 gives "abc". Unlike strncpy,
// it does not fill the rest with zeros.
char* strncpyZt(char* dst, const char* src, size_t n) {
    if (!dst || !src || n == 0) return nullptr;
    size_t i = 0;
    for (; i + 1 < n && src[i]; i++) dst[i] = src[i];
    dst[i] = '\0';
    return dst;
}

// Null and text made only of white space count as empty too.
int is_string_empty(const char* s) {
    if (!s) return 1;
    for (; *s; s++)
        if (!is_ws(*s)) return 0;
    return 1;
}

// Returns a pointer into s and moves nothing, so the owner of an allocated string must keep the
// original pointer for free.
char* trim_leading(char* s) {
    if (!s) return nullptr;
    while (*s && is_ws(*s)) s++;
    return s;
}

char* trim_tail(char* s) {
    if (!s) return nullptr;
    size_t n = strlen(s);
    while (n > 0 && is_ws(s[n - 1])) n--;
    s[n] = '\0';
    return s;
}

char* trim(char* s) {
    if (!s) return nullptr;
    return trim_leading(trim_tail(s));
}

// Only leading white space goes; blank text and null both become null, while trailing white space
// stays.
char* trim_or_setnull(char* s) {
    char* p = trim_leading(s);
    return p && *p ? p : nullptr;
}

// The write position never passes the read position, so out may be s itself. Otherwise out needs
// room for n characters and the terminator.
int strip_space(const char* s, int n, char* out) {
    if (!out) return 0;
    int k = 0;
    if (s && n > 0) {
        for (int i = 0; i < n && s[i]; i++)
            if (!is_ws(s[i])) out[k++] = s[i];
    }
    out[k] = '\0';
    return k;
}

char* StripLFCR(char* s) {
    // strcspn gives the full length when there is no line end, so the write then lands on the
    // existing terminator. Text after the first line end is lost: "ab\r\ncd" becomes "ab".
    if (s) s[strcspn(s, "\r\n")] = '\0';
    return s;
}

// Drops every character outside the kept set instead of replacing it: "a\tb,c" becomes "a bc". An
// n of 0 or less reads to the terminator.
int string_clean(const char* s, int n, char* out) {
    if (!s || !out) return -1;
    int k = 0;
    for (int i = 0; (n <= 0 || i < n) && s[i]; i++) {
        char c = s[i];
        if (c == '\t') c = ' ';
        if (isalnum((unsigned char)c) || c == ' ' || c == '#' || c == '-' || c == '.' || c == '_') out[k++] = c;
    }
    out[k] = '\0';
    return k;
}

// Overwrites each symbol with c in place, so the other characters keep their positions. The result
// says whether anything was overwritten.
int strip_symbols(char* buf, int n, int keep_space, char c) {
    if (!buf) return 0;
    int changed = 0;
    for (int i = 0; i < n && buf[i]; i++) {
        char ch = buf[i];
        if (isalnum((unsigned char)ch) || ch == '-' || (keep_space > 0 && ch == ' ')) continue;
        buf[i] = c;
        changed = 1;
    }
    return changed;
}

// Returns the number of bytes copied, c included. On -1 dst may already hold a partial copy,
// without a terminator when n ran out. c is tested before the terminator, so searching for '\0'
// succeeds.
int memccpy_till_chr(char* dst, const char* src, char c, int n) {
    if (!dst || !src) return -1;
    for (int i = 0; i < n; i++) {
        dst[i] = src[i];
        if (src[i] == c) return i + 1;
        if (src[i] == '\0') return -1;
    }
    return -1;
}

// The copy is made before the old string is freed, so s may point into *p, and a failed allocation
// leaves *p untouched. A null s just frees and clears *p; an n of 0 or less copies all of s.
int free_and_strndup(char** p, const char* s, int n) {
    if (!p) return -1;
    char* copy = nullptr;
    if (s) {
        copy = n > 0 ? strndup(s, (size_t)n) : strdup(s);
        if (!copy) return -1;
    }
    free(*p);
    *p = copy;
    return 0;
}

// Returns one of the two pointers, not a copy.
const char* string_if_empty(const char* s, const char* fallback) { return is_string_empty(s) ? fallback : s; }

int strlen_safe(const char* s, int n) {
    if (!s || n <= 0) return 0;
    return (int)strnlen(s, (size_t)n);
}

// Only A to Z change, whatever the locale. The copy ends at n, at the terminator or when dst is
// full, and is terminated in each case.
char* strtolower(const char* src, char* dst, int n, size_t dst_size) {
    if (!src || !dst || dst_size == 0) return nullptr;
    size_t i = 0;
    for (; i + 1 < dst_size && (int)i < n && src[i]; i++) {
        char c = src[i];
        dst[i] = (c >= 'A' && c <= 'Z') ? (char)(c + ('a' - 'A')) : c;
    }
    dst[i] = '\0';
    return dst;
}

char* strtolower(char* buf, int n) {
    if (!buf) return nullptr;
    for (int i = 0; i < n && buf[i]; i++)
        if (buf[i] >= 'A' && buf[i] <= 'Z') buf[i] = (char)(buf[i] + ('a' - 'A'));
    return buf;
}

// Returns the length written, which is shorter than src when dst is too small; such a cut is not
// reported as an error.
int str_toupper(const char* src, char* dst, size_t dst_size) {
    if (!src || !dst || dst_size == 0) return -1;
    size_t i = 0;
    for (; i + 1 < dst_size && src[i]; i++) {
        char c = src[i];
        dst[i] = (c >= 'a' && c <= 'z') ? (char)(c - ('a' - 'A')) : c;
    }
    dst[i] = '\0';
    return (int)i;
}

int has_uppercase(const char* s, int n) {
    if (!s) return 0;
    for (int i = 0; i < n && s[i]; i++)
        if (s[i] >= 'A' && s[i] <= 'Z') return 1;
    return 0;
}

// Unlike strchr, it never finds the terminator: a search for '\0' gives null.
char* strnchr_private(const char* s, int n, char c) {
    if (!s) return nullptr;
    for (int i = 0; i < n && s[i]; i++)
        if (s[i] == c) return const_cast<char*>(s + i);
    return nullptr;
}

char* strnrchr_private(const char* s, int n, char c) {
    if (!s) return nullptr;
    const char* last = nullptr;
    for (int i = 0; i < n && s[i]; i++)
        if (s[i] == c) last = s + i;
    return const_cast<char*>(last);
}

// The needle must lie wholly within the first n bytes: "ef" is not found in "abcdef" with n = 5.
// Measuring with strnlen first keeps the comparisons inside the text. An empty needle matches at
// s.
static char* find_within(const char* s, const char* needle, size_t n, bool nocase) {
    if (!s || !needle) return nullptr;
    size_t m = strlen(needle);
    if (m == 0) return const_cast<char*>(s);
    size_t len = strnlen(s, n);
    for (size_t i = 0; i + m <= len; i++) {
        if (nocase ? strncasecmp(s + i, needle, m) == 0 : memcmp(s + i, needle, m) == 0)
            return const_cast<char*>(s + i);
    }
    return nullptr;
}

char* strnstr(const char* s, const char* needle, size_t n) { return find_within(s, needle, n, false); }
char* strncasestr(const char* s, const char* needle, size_t n) { return find_within(s, needle, n, true); }

char* strnpbrk(const char* s, const char* set, int n) {
    if (!s || !set) return nullptr;
    // Testing s[i] first matters, because strchr would report a match for the terminator.
    for (int i = 0; i < n && s[i]; i++)
        if (strchr(set, s[i])) return const_cast<char*>(s + i);
    return nullptr;
}

int has_braces(const char* s, int n) {
    if (!s) return 0;
    for (int i = 0; (n <= 0 || i < n) && s[i]; i++)
        if (strchr("<{()}>", s[i])) return 1;
    return 0;
}

// Two nulls are equal, but null and "" count as different.
int is_string_changed(const char* a, const char* b, int nocase) {
    if (!a && !b) return 0;
    if (!a || !b) return 1;
    return (nocase ? strcasecmp(a, b) : strcmp(a, b)) != 0;
}

// Pass the text on the first call and null afterwards. Each call ends at a single delimiter, so
// "a,,b" gives "a", "" and "b", but "a," gives only "a". found receives the delimiter that was
// overwritten, or 0 at the end of the text.
char* strtok_private(char* s, const char* delims, char** cursor, char* found) {
    if (found) *found = 0;
    if (!cursor || !delims) return nullptr;
    char* start = s ? s : *cursor;
    if (!start || !*start) {
        *cursor = nullptr;
        return nullptr;
    }
    char* p = start + strcspn(start, delims);
    if (*p) {
        if (found) *found = *p;
        *p = '\0';
        *cursor = p + 1;
    } else {
        *cursor = nullptr;
    }
    return start;
}

char* strtok_private(char* s, const char* delims, char** cursor) { return strtok_private(s, delims, cursor, nullptr); }

// Splits at white space, with double quotes holding a token together: the text "x y" z, quotes
// included, gives two tokens, x y and z. A quote that is never closed takes the rest of the text.
int split(char* s, char** tokens, int max) {
    if (!s || !tokens) return 0;
    int count = 0;
    char* p = s;
    while (count < max) {
        while (*p && is_ws(*p)) p++;
        if (!*p) break;
        char* end;
        if (*p == '"') {
            tokens[count++] = ++p;
            end = strchr(p, '"');
        } else {
            tokens[count++] = p;
            end = p;
            while (*end && !is_ws(*end)) end++;
        }
        // At the end of the text there is nothing to cut, and stepping to end + 1 would leave the
        // string.
        if (!end || !*end) break;
        *end = '\0';
        p = end + 1;
    }
    return count;
}

// The walk shared by the split_string forms; emit returns false to stop.
template <typename Emit>
static int split_walk(char* s, char sep, int max, Emit emit) {
    if (!s || max <= 0) return 0;
    // Blank text yields no tokens at all, whereas "a," yields "a" and an empty token. White space
    // before each token is skipped, but white space before a separator stays in an unquoted token.
    char* p = trim(s);
    if (!*p) return 0;
    int count = 0;
    while (count < max) {
        while (*p && is_ws(*p)) p++;
        char* tok;
        char* next = nullptr;
        if (*p == '\'' || *p == '"') {
            char q = *p++;
            tok = p;
            if (char* close = strchr(p, q)) {
                *close = '\0';
                // The separator is looked for after the closing quote, so one inside quotes does
                // not split. Text between the quote and the separator is dropped: 'x,y' z,w gives
                // x,y and w.
                char* e = strchr(close + 1, sep);
                if (e) next = e + 1;
            }
        } else {
            tok = p;
            char* e = strchr(p, sep);
            if (e) {
                *e = '\0';
                next = e + 1;
            }
        }
        count++;
        // The count already includes the token that made emit stop. Whatever follows the last
        // token taken is ignored.
        if (!emit(count - 1, tok) || !next) break;
        p = next;
    }
    return count;
}

int split_string(char* s, char sep, char** tokens, int max) {
    if (!tokens) return 0;
    int n = split_walk(s, sep, max, [&](int i, char* t) {
        tokens[i] = t;
        return true;
    });
    // The array gets a null end mark only if there is room; with exactly max tokens the caller
    // must rely on the count.
    if (n < max) tokens[n] = nullptr;
    return n;
}

int split_string(char* s, char sep, split_callback_t cb, void* ctx) {
    if (!cb) return 0;
    // A nonzero result from cb stops the walk.
    return split_walk(s, sep, 1 << 30, [&](int i, char* t) { return cb(i, ctx, t) == 0; });
}

// Stops at the first non-digit, so "12ab" gives 12 and "-5" gives 0. Values too large become
// UINT32_MAX, and returning at that point keeps v far from overflow.
static uint32_t read_uint32(const char* t) {
    while (is_ws(*t)) t++;
    uint64_t v = 0;
    for (; *t >= '0' && *t <= '9'; t++) {
        v = v * 10 + (uint64_t)(*t - '0');
        if (v > UINT32_MAX) return UINT32_MAX;
    }
    return (uint32_t)v;
}

// Takes at most 64 numbers, so values needs room for that many unless the text is known to hold
// fewer. An empty token counts as 0: "1,,3" gives 1, 0, 3.
int split_string_to_uint32(char* s, char sep, uint32_t* values) {
    if (!values) return 0;
    return split_walk(s, sep, 64, [&](int i, char* t) {
        values[i] = read_uint32(t);
        return true;
    });
}

// first and last are positions in out, not in the text: for "a b c" with first 2 and last 4,
// out[2] is "a", out[3] is "b" and the result is 2.
int split_string_by_space(char* s, int first, int last, char** out) {
    if (!s || !out || first < 0) return 0;
    int stored = 0;
    char* p = s;
    for (int i = first; i < last; i++) {
        while (*p && is_ws(*p)) p++;
        if (!*p) break;
        out[i] = p;
        stored++;
        while (*p && !is_ws(*p)) p++;
        if (!*p) break;
        *p++ = '\0';
    }
    return stored;
}

// Splits a buffer of NUL-terminated strings without changing it. A tail that lacks its terminator
// is not counted but handed back through rest: "ab\0cd" with len 5 gives "ab" and rest at "cd".
// rest is null when all was consumed.
int split_strings(const char* buf, int len, const char** out, int max, const char** rest) {
    int count = 0, pos = 0;
    if (buf && out && len > 0) {
        while (count < max && pos < len) {
            const void* z = memchr(buf + pos, '\0', (size_t)(len - pos));
            if (!z) break;
            out[count++] = buf + pos;
            pos = (int)(static_cast<const char*>(z) - buf) + 1;
        }
    }
    if (rest) *rest = buf && pos < len ? buf + pos : nullptr;
    return count;
}

// Takes one string at a time from such a buffer. Without a terminator it returns null and hands
// back the same start and length, so a caller can append more data and try again.
const char* split_one_string(const char* buf, int len, const char** next, int* next_len) {
    const char* first = nullptr;
    const char* after = buf;
    int left = buf && len > 0 ? len : 0;
    if (left > 0) {
        if (const void* z = memchr(buf, '\0', (size_t)left)) {
            first = buf;
            after = static_cast<const char*>(z) + 1;
            left -= (int)(after - buf);
        }
    }
    if (next) *next = left > 0 ? after : nullptr;
    if (next_len) *next_len = left;
    return first;
}

// Finds tag ignoring case and returns the first non-white character after it.
static const char* after_tag(const char* s, const char* tag) {
    if (!s || !tag) return nullptr;
    const char* p = strcasestr(s, tag);
    if (!p) return nullptr;
    p += strlen(tag);
    while (*p && is_ws(*p)) p++;
    return p;
}

// Copies the value after tag. With end it runs up to that marker, loses trailing white space and
// then one pair of enclosing quotes; without end it is a quoted text or a single word. after gets
// the end marker itself, or the place just behind the value when there is no end.
static int parse_tag_to(const char* s, const char* tag, const char* end, bool end_optional, char* dst, int maxlen,
                        const char** after) {
    const char* p = after_tag(s, tag);
    if (!p || !dst) return -1;
    const char* vb = p;
    const char* ve;
    const char* stop;
    if (end) {
        const char* e = strcasestr(p, end);
        if (!e) {
            if (!end_optional) return -1;
            e = p + strlen(p);
        }
        ve = e;
        while (ve > vb && is_ws(ve[-1])) ve--;
        stop = e;
        if (ve - vb >= 2 && *vb == '"' && ve[-1] == '"') {
            vb++;
            ve--;
        }
    } else if (*p == '"' && strchr(p + 1, '"')) {
        // A quoted value may hold white space.
        vb = p + 1;
        ve = strchr(vb, '"');
        stop = ve + 1;
    } else {
        ve = p;
        while (*ve && !is_ws(*ve)) ve++;
        stop = ve;
    }
    int len = (int)(ve - vb);
    // maxlen does not count the terminator, so dst needs maxlen + 1 bytes. A maxlen below 1 turns
    // the check off.
    if (maxlen >= 1 && len > maxlen) {
        LOG_E("parse_tag (%s) failed - value len %d larger than maxlen %d\n", tag, len, maxlen);
        return -1;
    }
    memcpy(dst, vb, (size_t)len);
    dst[len] = '\0';
    if (after) *after = stop;
    return len;
}

int parse_tag(const char* s, const char* tag, const char* end, char* dst, int maxlen, const char** after) {
    return parse_tag_to(s, tag, end, false, dst, maxlen, after);
}

int parse_tag(const char* s, const char* tag, const char* end, char* dst, int maxlen) {
    return parse_tag_to(s, tag, end, false, dst, maxlen, nullptr);
}

// The last line of a text needs no line feed of its own.
int parse_tag_endline(const char* s, const char* tag, char* dst, int maxlen) {
    int n = parse_tag_to(s, tag, "\n", true, dst, maxlen, nullptr);
    if (n > 0 && dst[n - 1] == '\r') dst[--n] = '\0';
    return n;
}

// An unquoted value ends at a character of delims, or at white space when delims is null. A quoted
// one may use either quote sign, and a backslash keeps the next quote from ending it; the
// backslash is copied too.
int parse_value(const char* s, const char* tag, const char* delims, char* dst, int maxlen) {
    const char* p = after_tag(s, tag);
    if (!p || !dst) return -1;
    const char* vb;
    const char* ve;
    if (*p == '"' || *p == '\'') {
        char q = *p;
        vb = p + 1;
        ve = vb;
        while (*ve && !(*ve == q && ve[-1] != '\\')) ve++;
    } else {
        vb = p;
        ve = delims ? p + strcspn(p, delims) : p;
        if (!delims)
            while (*ve && !is_ws(*ve)) ve++;
    }
    int len = (int)(ve - vb);
    // Here maxlen is the whole size of dst, terminator included, unlike in parse_tag.
    if (len >= maxlen) {
        LOG_E("parse_value failed: (%s) %d %d\n", tag, len, maxlen);
        return -1;
    }
    memcpy(dst, vb, (size_t)len);
    dst[len] = '\0';
    return len;
}

// Searching goes on behind each hit in src, so inserted text is never replaced again, and "aaa"
// with "aa" to "b" gives "ba". An empty from is refused because it would match without end. When
// dst is too small it holds the terminated part that fits and the result is -1. dst must not
// overlap src.
int string_replace(const char* src, const char* from, const char* to, char* dst, size_t dst_size) {
    if (!src || !from || !to || !dst || dst_size == 0 || !*from) {
        if (dst && dst_size) dst[0] = '\0';
        return -1;
    }
    const size_t flen = strlen(from), tlen = strlen(to);
    size_t k = 0;
    const char* p = src;
    auto put = [&](const char* t, size_t n) {
        // k never exceeds dst_size - 1, so room cannot wrap and the terminator has its place.
        size_t room = dst_size - 1 - k;
        size_t c = n < room ? n : room;
        memcpy(dst + k, t, c);
        k += c;
        return c == n;
    };
    bool fits = true;
    while (fits) {
        const char* hit = strstr(p, from);
        if (!hit) {
            fits = put(p, strlen(p));
            break;
        }
        fits = put(p, (size_t)(hit - p)) && put(to, tlen);
        p = hit + flen;
    }
    dst[k] = '\0';
    return fits ? 0 : -1;
}

// Reverses bytes, not characters, and only the first n: "abcd" with n = 3 becomes "cbad".
char* string_reverse(char* buf, int n) {
    int len = strlen_safe(buf, n);
    for (int i = 0, j = len - 1; i < j; i++, j--) {
        char t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
    return buf;
}

char* str_reverse_in_place(char* buf, int n) { return string_reverse(buf, n); }

int bin2string(const void* src, int n, char* dst, size_t dst_size, int lower) {
    if (!dst || dst_size == 0) return -1;
    dst[0] = '\0';
    // n is known not to be negative before it is converted, and the doubling is done in size_t so
    // that it does not overflow int. dst already holds "" for a caller that ignores the error.
    if (!src || n < 0 || dst_size < (size_t)n * 2 + 1) return -1;
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    const unsigned char* b = static_cast<const unsigned char*>(src);
    for (int i = 0; i < n; i++) {
        dst[2 * i] = digits[b[i] >> 4];
        dst[2 * i + 1] = digits[b[i] & 15];
    }
    dst[2 * n] = '\0';
    return 2 * n;
}

// Hexadecimal digit values; 0xff for everything else.
static const unsigned char hex2bin[256] = {
#define X16 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff
    X16, X16, X16,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 10, 11, 12, 13, 14, 15, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    X16,
    0xff, 10, 11, 12, 13, 14, 15, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    X16, X16, X16, X16, X16, X16, X16, X16, X16,
#undef X16
};

// With an odd count the first digit forms a byte of its own: "abc" gives 0x0a, 0xbc. An n of 0
// means the whole string. out needs (n + 1) / 2 bytes, and those written before a bad digit stay
// there. Success returns 0, not the length.
int string2bin(const char* hex, int n, unsigned char* out) {
    if (!hex || !out || n < 0) return -1;
    if (n == 0) n = (int)strlen(hex);
    int i = 0, o = 0;
    if (n & 1) {
        unsigned char d = hex2bin[(unsigned char)hex[0]];
        if (d == 0xff) return -1;
        out[o++] = d;
        i = 1;
    }
    for (; i < n; i += 2) {
        unsigned char hi = hex2bin[(unsigned char)hex[i]];
        // Checked before the next digit is read, so a terminator in this place ends the loop
        // without a read behind it.
        if (hi == 0xff) return -1;
        unsigned char lo = hex2bin[(unsigned char)hex[i + 1]];
        if (lo == 0xff) return -1;
        out[o++] = (unsigned char)(hi << 4 | lo);
    }
    return 0;
}

// An upper bound for padded text without line breaks, terminator included: 10 bytes encode to 16
// characters and this gives 29.
size_t base64_outlen(size_t n) { return 4 * n / 3 + 16; }

// Turns standard base64 into the URL-safe alphabet in place and drops the padding: "ab+/=="
// becomes "ab-_" with result 4.
int base64_clean(char* buf, int n) {
    if (!buf) return 0;
    int len = n > 0 ? strlen_safe(buf, n) : (int)strlen(buf);
    for (int i = 0; i < len; i++) {
        if (buf[i] == '+') buf[i] = '-';
        else if (buf[i] == '/') buf[i] = '_';
    }
    while (len > 0 && buf[len - 1] == '=') buf[--len] = '\0';
    return len;
}

// kind picks how much of chars is used: 0 digits, 1 lowercase hexadecimal, 2 digits and lowercase
// letters, 3 everything. buf needs n + 1 bytes.
int random_string(char* buf, int n, int kind) {
    static const char chars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const uint32_t sizes[] = {10, 16, 36, 62};
    if (!buf || n < 0 || kind < 0 || kind > 3) return -1;
    // random32_max includes its bound, hence the - 1.
    for (int i = 0; i < n; i++) buf[i] = chars[random32_max(sizes[kind] - 1)];
    buf[n] = '\0';
    return n;
}

namespace {
// Working data of one string_difference call. A cell holds the distance between the rest of a from
// i and the rest of b from j; it is at most 16, so a signed char is enough.
struct edit_memo_s {
    const char* a;
    const char* b;
    int la, lb;
    signed char cell[17][17];  // -1: not yet known
};
}  // namespace

// When one string is used up, the distance is what remains of the other. Equal characters cost
// nothing; otherwise the cheapest of replacing, inserting and deleting is taken, plus 1. Storing
// each result means a pair (i, j) is worked out once, where plain recursion would grow
// exponentially.
static int edit_dist(edit_memo_s* m, int i, int j) {
    if (i == m->la) return m->lb - j;
    if (j == m->lb) return m->la - i;
    signed char& c = m->cell[i][j];
    if (c >= 0) return c;
    int d;
    if (m->a[i] == m->b[j]) {
        d = edit_dist(m, i + 1, j + 1);
    } else {
        int sub = edit_dist(m, i + 1, j + 1), ins = edit_dist(m, i, j + 1), del = edit_dist(m, i + 1, j);
        d = 1 + (sub < ins ? (sub < del ? sub : del) : (ins < del ? ins : del));
    }
    c = (signed char)d;
    return d;
}

// Counts single-character edits: "kitten" and "sitting" differ by 3. Null counts as "". Equal
// strings give 0 at any length, but different ones give -1 if either is longer than 16.
int string_difference(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) b = "";
    if (strcmp(a, b) == 0) return 0;
    edit_memo_s m;
    // Measuring up to 17 is enough to tell that a string is too long, without reading all of it.
    m.la = (int)strnlen(a, 17);
    m.lb = (int)strnlen(b, 17);
    if (m.la > 16 || m.lb > 16) return -1;
    m.a = a;
    m.b = b;
    memset(m.cell, -1, sizeof(m.cell));
    return edit_dist(&m, 0, 0);
}

// Built least significant digit first, then reversed as a whole:
// check-high, check-low, length, digits most significant first.
int uint_encode_to_string(uint64_t v, const char* alphabet, char* out) {
    // Every digit value from 0 to 31 needs a character, so a shorter alphabet is refused. out must
    // hold 17 bytes: up to 13 digits, three leading characters and the terminator.
    if (!alphabet || !out || strnlen(alphabet, 32) < 32) return -1;
    int n = 0;
    unsigned sum = 0;
    do {
        unsigned d = (unsigned)(v & 31);
        sum += d;
        out[n++] = alphabet[d];
        v >>= 5;
    } while (v || n < 2);
    const int digits = n;  // 2 to 13
    out[n++] = alphabet[digits];
    out[n++] = alphabet[sum & 31];
    // The digit sum is at most 13 * 31 = 403, so two characters of five bits hold it.
    out[n++] = alphabet[(sum >> 5) & 31];
    out[n] = '\0';
    string_reverse(out, n);
    return n;
}

// Maps a-w to 0-22 and 1-9 to 23-31, ignoring case. Text from uint_encode_to_string can be read
// back only if its alphabet has this same order.
static int decode_digit(char c) {
    c = (char)tolower((unsigned char)c);
    if (c >= 'a' && c <= 'w') return c - 'a';
    if (c >= '1' && c <= '9') return 23 + (c - '1');
    return -1;
}

// Reads back check, length and digits, and returns 0 when any of them disagree, so a failure looks
// like an encoded 0. "accbb" has check 2, length 2 and digits 1 and 1; their sum is 2, so the
// result is 33.
uint64_t uint_decode_from_string(const char* text, int n) {
    if (!text || n <= 4) return 0;
    n = strlen_safe(text, n);
    if (n <= 4) return 0;
    int hi = decode_digit(text[0]), lo = decode_digit(text[1]), l = decode_digit(text[2]);
    // ~0u cannot equal crc, which is cut to 10 bits below, so a bad check character always fails
    // the comparison.
    unsigned scrc = (hi < 0 || lo < 0) ? ~0u : (unsigned)(hi << 5 | lo);
    uint64_t val = 0;
    unsigned crc = 0;
    bool digits_ok = true;
    for (int i = 3; i < n; i++) {
        int d = decode_digit(text[i]);
        if (d < 0) digits_ok = false;
        else crc += (unsigned)d;
        val = val << 5 | (uint64_t)(d < 0 ? 0 : d);
    }
    crc &= 1023;
    LOG_E("decode val: %lu scrc = %x crc = %x l = %d len %d\n", (unsigned long)val, scrc, crc, l, n);
    if (!digits_ok || scrc != crc || l != n - 3) return 0;
    return val;
}
