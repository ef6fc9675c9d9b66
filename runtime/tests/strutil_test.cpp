/*
 * Feeds the string helpers fixed inputs and compares the exact results: the return value, the
 * bytes written and, in many cases, what null, empty or too little room gives. Larger groups sit
 * in local tables walked by a loop that attaches the input to a failure. Helpers that change text
 * in place are handed a local array or the data of a std::string, since writing to a literal is
 * undefined. Tests that draw random values call random_init with a fixed number first. Two tests
 * start the log capture before their calls and count the captured lines at the end, so a surplus
 * or absent log line fails them as well.
 */
#include "runtime/strutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/random.h"
#include "runtime/tests/logcapture_fixture.h"

namespace {

// Room for 13 characters and the terminator: 64 bits in groups of five make twelve full groups and
// one of four bits. Each call also checks that the returned count matches the length written.
std::string code(uint64_t v, int scramble) {
    char out[14];
    int n = string_hex_compress(v, scramble, out);
    EXPECT_EQ(n, (int)strlen(out));
    return out;
}

TEST(StrutilTest, HexCompressPlainCodes) {
    struct Case {
        uint64_t v;
        const char* want;
    };
    // Each character stands for five bits, highest group first, with a to z for 0 to 25 and 0 to 5
    // for 26 to 31. So 1024 = 1 x 32 x 32 gives "baa". For 2^32 + 5 the top group is 4, as 2^32 =
    // 4 x 2^30, which gives "e", five zero groups give "aaaaa" and the 5 gives "f".
    const Case cases[] = {
        {0, "a"},     {1, "b"},     {25, "z"},     {26, "0"},
        {31, "5"},    {32, "ba"},   {33, "bb"},    {1024, "baa"},
        {1023, "55"}, {(1ULL << 32) + 5, "eaaaaaf"},
        {~0ULL, "p555555555555"},  // 64 bits: a 4-bit top group and twelve full ones
    };
    for (const Case& c : cases) EXPECT_EQ(code(c.v, 0), c.want) << c.v;
}

// The literals pin the scrambled form character by character, so a change to the scrambling fails
// here even if the names stay unique. The random part then checks two general rules: scrambling
// does not lengthen the plain code, and it stays within the same 32 characters.
TEST(StrutilTest, HexCompressScrambledNamesAreStableAndShort) {
    // Chunk files already on disk carry these names.
    EXPECT_EQ(code(1ULL << 32, 1), "fndzfxb");
    EXPECT_EQ(code((9ULL << 32) + 65535, 1), "bfndy0i4");
    EXPECT_EQ(code((512ULL << 32) + 4096, 1), "cabndzbxb");
    EXPECT_EQ(code(~0ULL, 1), "p555554s2g0i4");
    EXPECT_NE(code((1ULL << 32) + 7, 1), code((1ULL << 32) + 7, 0));

    random_init(9);
    for (int i = 0; i < 20000; i++) {
        // The random shift spreads the values over all lengths. Without it nearly every value
        // would fill the top groups and only the longest codes would be tested.
        uint64_t v = random64() >> random32_max(63);
        std::string s = code(v, 1);
        ASSERT_LE(s.size(), code(v, 0).size()) << v;
        ASSERT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyz012345"), std::string::npos) << s;
    }
}

TEST(StrutilTest, HexCompressNamesNeverCollide) {
    // Code B: pool id x 2^32 + chunk index.
    std::unordered_set<std::string> names;
    // Nine pools of 65536 chunks make 589824 names; reserving room for them avoids rehashing while
    // the set grows.
    names.reserve(9 * 65536);
    for (uint64_t pool = 1; pool <= 9; pool++) {
        for (uint64_t chunk = 0; chunk < 65536; chunk++) {
            // The shift binds tighter than the or, and chunk stays below 65536, so the two parts
            // do not overlap and every pair is a distinct input. A false second from insert
            // therefore means that two inputs share a name.
            ASSERT_TRUE(names.insert(code(pool << 32 | chunk, 1)).second) << pool << " " << chunk;
        }
    }
    // Code A: slot size x 2^32 + slots per chunk.
    std::set<uint64_t> values;
    // Steps by 1 up to 256 and by 64 from there, which lands exactly on 8192 and keeps the number
    // of names manageable.
    for (uint64_t slot = 1; slot <= 8192; slot += (slot < 256 ? 1 : 64)) {
        for (uint64_t per = 1; per <= (1u << 20); per <<= 1) {
            for (uint64_t off : {0, 1, 3}) values.insert(slot << 32 | (per + off));
        }
    }
    // The two kinds of value are checked apart because they overlap as numbers: pool 1 with chunk
    // 1 and slot 1 with per 1 are both 2^32 + 1 and so share a name.
    names.clear();
    for (uint64_t v : values) ASSERT_TRUE(names.insert(code(v, 1)).second) << std::hex << v;
}

TEST(StrutilTest, BoundedCopyAndEmptiness) {
    char buf[8];
    // The fill makes a write beyond the limit visible.
    memset(buf, 'x', sizeof(buf));
    // The limit counts the terminator, so 4 leaves room for three characters. A limit of 1 leaves
    // an empty text, and 0 has no room even for the terminator, which gives null like a null
    // argument does.
    EXPECT_EQ(strncpyZt(buf, "abcdef", 4), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'x');  // nothing past n
    EXPECT_STREQ(strncpyZt(buf, "ab", 8), "ab");
    EXPECT_STREQ(strncpyZt(buf, "abcdefgh", 8), "abcdefg");
    EXPECT_STREQ(strncpyZt(buf, "abc", 1), "");
    EXPECT_EQ(strncpyZt(buf, "abc", 0), nullptr);
    EXPECT_EQ(strncpyZt(nullptr, "abc", 4), nullptr);
    EXPECT_EQ(strncpyZt(buf, nullptr, 4), nullptr);

    struct Case {
        const char* s;
        int empty;
    };
    // Null, no characters and nothing but white space all count as empty; one other character
    // anywhere is enough to make the text non-empty.
    const Case cases[] = {{nullptr, 1}, {"", 1}, {" \t \t", 1}, {"\r\n\v\f ", 1}, {" a ", 0}, {"x", 0}};
    for (const Case& c : cases) EXPECT_EQ(is_string_empty(c.s), c.empty) << (c.s ? c.s : "(null)");
    EXPECT_STREQ(string_if_empty("  ", "fb"), "fb");
    EXPECT_STREQ(string_if_empty(nullptr, "fb"), "fb");
    // A text that is not empty comes back whole, leading space included; no trimming takes place.
    EXPECT_STREQ(string_if_empty(" v", "fb"), " v");
}

TEST(StrutilTest, TrimFamily) {
    struct Case {
        const char* in;
        const char* trim, *leading, *tail;
        bool setnull;
    };
    const Case cases[] = {
        {"  a b  ", "a b", "a b  ", "  a b", false},
        {"abc", "abc", "abc", "abc", false},
        {"\t\n", "", "", "", true},
        {"", "", "", "", true},
        {" x\r\n", "x", "x\r\n", " x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // Each trim gets its own copy, because a cut made in the buffer by one would change the
        // input of the next.
        std::string a = c.in, b = c.in, t = c.in, n = c.in;
        EXPECT_STREQ(trim(a.data()), c.trim);
        EXPECT_STREQ(trim_leading(b.data()), c.leading);
        EXPECT_STREQ(trim_tail(t.data()), c.tail);
        // Here nothing left after trimming is reported as null, where trim gives an empty text.
        // Only the first character is compared otherwise.
        char* r = trim_or_setnull(n.data());
        if (c.setnull) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(*r, c.trim[0]);
        }
    }
    // trim points into the caller's text.
    char s[] = "  a b  ";
    // Leading spaces are skipped by moving the returned pointer, here by two, while the tail is
    // cut in the buffer itself. A caller with a heap buffer must therefore keep the original
    // pointer for freeing.
    EXPECT_EQ(trim(s), s + 2);
    EXPECT_STREQ(s + 2, "a b");
    EXPECT_EQ(trim(nullptr), nullptr);
    EXPECT_EQ(trim_leading(nullptr), nullptr);
    EXPECT_EQ(trim_tail(nullptr), nullptr);
    EXPECT_EQ(trim_or_setnull(nullptr), nullptr);
}

TEST(StrutilTest, CleaningCopies) {
    char out[64];
    // The count limits the characters read, not those kept: the first five are space, a, space, b
    // and tab, which leaves "ab". A count beyond the text, as in the next call, stops at the
    // terminator.
    EXPECT_EQ(strip_space(" a b\tc ", 5, out), 2);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(strip_space("a b", 100, out), 2);
    EXPECT_STREQ(out, "ab");
    // Old content in the buffer proves that a null text or a zero count still writes an empty
    // result.
    strcpy(out, "junk");
    EXPECT_EQ(strip_space(nullptr, 3, out), 0);
    EXPECT_STREQ(out, "");
    strcpy(out, "junk");
    EXPECT_EQ(strip_space("abc", 0, out), 0);
    EXPECT_STREQ(out, "");

    char l[] = "line one\r\nline two";
    EXPECT_STREQ(StripLFCR(l), "line one");
    char l2[] = "no break";
    EXPECT_STREQ(StripLFCR(l2), "no break");

    // A zero limit means the whole text. Of 15 characters the tab turns into a space and "!" and
    // "@" are dropped, which leaves 13; the dash, dot, underscore and hash stay. Unlike
    // strip_space, a null text gives -1 here.
    EXPECT_EQ(string_clean("a-b.c_d#e\tf!g@h", 0, out), 13);
    EXPECT_STREQ(out, "a-b.c_d#e fgh");
    EXPECT_EQ(string_clean("a!b!c", 3, out), 2);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(string_clean(nullptr, 0, out), -1);
    EXPECT_EQ(string_clean("a", 0, nullptr), -1);

    char sym[] = "a b!c-d";
    // The result counts the replaced characters. With 1 as the third argument the space is kept,
    // so only "!" changes; with 0, as below, the space is replaced too, and the limit of 3 ends
    // before the "!" at index 3.
    EXPECT_EQ(strip_symbols(sym, 100, 1, '_'), 1);
    EXPECT_STREQ(sym, "a b_c-d");
    char sym2[] = "a b!c-d";
    EXPECT_EQ(strip_symbols(sym2, 3, 0, '_'), 1);
    EXPECT_STREQ(sym2, "a_b!c-d");
    char sym3[] = "abc-1";
    EXPECT_EQ(strip_symbols(sym3, 100, 0, '_'), 0);
}

TEST(StrutilTest, CopyTillAndHeapReplace) {
    char dst[16] = {};
    // The count includes the stop character, so "key=" gives 4. A limit of 3 ends just before the
    // "=" and reports -1, the same as a text without it.
    EXPECT_EQ(memccpy_till_chr(dst, "key=value", '=', 16), 4);
    EXPECT_EQ(std::string(dst, 4), "key=");
    EXPECT_EQ(memccpy_till_chr(dst, "key=value", '=', 3), -1);
    EXPECT_EQ(memccpy_till_chr(dst, "abc", '=', 16), -1);  // stops at the terminator

    // The first text comes from strdup because the helper takes over the pointer and replaces what
    // it holds, so it has to be a heap block.
    char* p = strdup("old");
    EXPECT_EQ(free_and_strndup(&p, "new value", 3), 0);
    EXPECT_STREQ(p, "new");
    // A length of 0 takes the whole text, not an empty one. The null text in the last call leaves
    // p null, so the test has nothing to free at its end.
    EXPECT_EQ(free_and_strndup(&p, "whole", 0), 0);
    EXPECT_STREQ(p, "whole");
    EXPECT_EQ(free_and_strndup(&p, nullptr, 0), 0);
    EXPECT_EQ(p, nullptr);

    // The result is the smaller of the text length and the limit; null and limits of zero or below
    // give 0.
    EXPECT_EQ(strlen_safe("abcdef", 3), 3);
    EXPECT_EQ(strlen_safe("ab", 10), 2);
    EXPECT_EQ(strlen_safe(nullptr, 10), 0);
    EXPECT_EQ(strlen_safe("ab", 0), 0);
    EXPECT_EQ(strlen_safe("ab", -1), 0);
}

TEST(StrutilTest, CaseHelpersRespectDestinationSize) {
    char small[4];
    memset(small, 'x', sizeof(small));
    // Two limits apply: 100 characters of source and 4 bytes of destination. The smaller wins,
    // leaving three letters and the terminator. In the next call the source limit of 5 is the one
    // that cuts.
    EXPECT_EQ(strtolower("ABCDEF", small, 100, sizeof(small)), small);
    EXPECT_STREQ(small, "abc");
    char out[16];
    EXPECT_STREQ(strtolower("HeLLo World", out, 5, sizeof(out)), "hello");
    EXPECT_STREQ(strtolower("MiX-9", out, 100, sizeof(out)), "mix-9");
    EXPECT_EQ(strtolower("A", out, 1, 0), nullptr);
    char inplace[] = "ABC DEF";
    // The form with two arguments works in place and leaves everything after the given count as it
    // was.
    EXPECT_STREQ(strtolower(inplace, 3), "abc DEF");

    memset(small, 'x', sizeof(small));
    // The result is the number of characters written without the terminator, so cut text is not
    // reported as an error. Only a destination of size 0 gives -1.
    EXPECT_EQ(str_toupper("abcdef", small, sizeof(small)), 3);
    EXPECT_STREQ(small, "ABC");
    EXPECT_EQ(str_toupper("a1-b", out, sizeof(out)), 4);
    EXPECT_STREQ(out, "A1-B");
    EXPECT_EQ(str_toupper("a", out, 0), -1);

    EXPECT_EQ(has_uppercase("abcD", 4), 1);
    // The limit ends before the D at index 3, so it is not seen.
    EXPECT_EQ(has_uppercase("abcD", 3), 0);
    EXPECT_EQ(has_uppercase(nullptr, 3), 0);
}

TEST(StrutilTest, BoundedSearches) {
    const char* s = "abcabc";
    // The letter c stands at index 2 and 5. A limit of 2 covers index 0 and 1 and finds none,
    // while the backward search with a limit of 5 leaves out the last one and falls back to index
    // 2.
    EXPECT_EQ(strnchr_private(s, 6, 'c'), s + 2);
    EXPECT_EQ(strnchr_private(s, 2, 'c'), nullptr);
    EXPECT_EQ(strnrchr_private(s, 6, 'c'), s + 5);
    EXPECT_EQ(strnrchr_private(s, 5, 'c'), s + 2);
    EXPECT_EQ(strnrchr_private(s, 100, 'z'), nullptr);

    struct Case {
        const char* hay;
        const char* needle;
        size_t n;
        int at;  // -1 absent
        int at_nocase;
    };
    // A match must lie wholly within the limit: "world" starts at 6 and ends at 11, so 10 is one
    // too few. An empty needle matches at the start even with a limit of 0. In "aab" the try at
    // index 0 fails on the second letter, and the search has to resume at index 1 to find "ab".
    const Case cases[] = {
        {"hello world", "world", 11, 6, 6}, {"hello world", "world", 10, -1, -1}, {"hello world", "WORLD", 11, -1, 6},
        {"hello", "", 0, 0, 0},             {"abc", "abcd", 100, -1, -1},        {"aab", "ab", 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needle);
        char* r = strnstr(c.hay, c.needle, c.n);
        EXPECT_EQ(r ? (int)(r - c.hay) : -1, c.at);
        r = strncasestr(c.hay, c.needle, c.n);
        EXPECT_EQ(r ? (int)(r - c.hay) : -1, c.at_nocase);
    }

    const char* kv = "key=val;x";
    EXPECT_EQ(strnpbrk(kv, ";=", 9), kv + 3);
    // The ";" is at index 7, outside the first five characters.
    EXPECT_EQ(strnpbrk(kv, ";", 5), nullptr);

    // A limit of 0 means the whole text; with a limit of 2 the "<" at index 2 is out of reach.
    EXPECT_EQ(has_braces("f(x)", 0), 1);
    EXPECT_EQ(has_braces("ab<c", 2), 0);
    EXPECT_EQ(has_braces("ab<c", 3), 1);
    EXPECT_EQ(has_braces("plain", 0), 0);

    // A last argument of 1 ignores case. Null equals only null here: null against an empty text
    // counts as changed.
    EXPECT_EQ(is_string_changed(nullptr, nullptr, 0), 0);
    EXPECT_EQ(is_string_changed("a", "A", 1), 0);
    EXPECT_EQ(is_string_changed("a", "A", 0), 1);
    EXPECT_EQ(is_string_changed("a", "b", 1), 1);
    EXPECT_EQ(is_string_changed("a", nullptr, 0), 1);
    EXPECT_EQ(is_string_changed(nullptr, "", 0), 1);
}

TEST(StrutilTest, TokenizerKeepsEmptyTokens) {
    // Two separators in a row give an empty token, but the comma at the very end adds none, so
    // four tokens come out. Each call also stores the separator that ended its token, in order:
    // comma, comma, semicolon, comma.
    char s[] = "a,,b;c,";
    char* cur = nullptr;
    char found = 'x';
    std::vector<std::string> toks;
    std::string seps;
    for (char* t = strtok_private(s, ",;", &cur, &found); t; t = strtok_private(nullptr, ",;", &cur, &found)) {
        toks.push_back(t);
        // A zero in found is recorded as the digit, so it would show in the compared text.
        seps.push_back(found ? found : '0');
    }
    EXPECT_EQ(toks, (std::vector<std::string>{"a", "", "b", "c"}));
    EXPECT_EQ(seps, ",,;,");

    char s2[] = "one";
    cur = nullptr;
    EXPECT_STREQ(strtok_private(s2, ",", &cur), "one");
    EXPECT_EQ(strtok_private(nullptr, ",", &cur), nullptr);
    // Asking again after the end keeps giving null, so a caller may call once too often without
    // harm.
    EXPECT_EQ(strtok_private(nullptr, ",", &cur), nullptr);
    char s3[] = "";
    EXPECT_EQ(strtok_private(s3, ",", &cur), nullptr);
}

// The first n entries must be valid texts, since building a std::string from a null pointer is
// undefined.
std::vector<std::string> as_vector(char** t, int n) { return std::vector<std::string>(t, t + n); }

TEST(StrutilTest, Splitting) {
    struct Case {
        const char* in;
        char sep;
        int max;
        std::vector<std::string> want;
    };
    // Quotes protect separators, and anything between a closing quote and the next separator is
    // dropped. Leading spaces go, trailing ones stay in "y " but are cut at the end of the whole
    // text. Empty tokens count, even after the last comma, unlike in strtok_private. With a space
    // as separator a run of them splits once. Tokens past the maximum are lost: the second stays
    // "b", not "b,c,d".
    const std::vector<Case> cases = {
        {"a,'b,c',d", ',', 8, {"a", "b,c", "d"}},
        {"  x, y ,\"q,r\"  ,z  ", ',', 8, {"x", "y ", "q,r", "z"}},
        {"a,,b,", ',', 8, {"a", "", "b", ""}},
        {"a,b,c,d", ',', 2, {"a", "b"}},
        {"'unclosed,x", ',', 8, {"unclosed,x"}},
        {"'q'junk,n", ',', 8, {"q", "n"}},
        {"   ", ',', 8, {}},
        {"single", ',', 8, {"single"}},
        {"a b  c", ' ', 8, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf = c.in;
        char* toks[9];
        // Filled with a non-null text so that the null after the last token can only come from
        // split_string.
        for (char*& t : toks) t = (char*)"unset";
        int n = split_string(buf.data(), c.sep, toks, c.max);
        EXPECT_EQ(as_vector(toks, n), c.want);
        // The closing null is expected only when a slot below the maximum is left over; a full
        // table has none, so callers have to go by the count.
        if (n < c.max) {
            EXPECT_EQ(toks[n], nullptr);
        }
    }

    // Callback form stops when asked.
    std::string buf = "1,2,3,4";
    std::vector<std::string> seen;
    auto cb = [](int index, void* ctx, char* token) {
        auto* v = static_cast<std::vector<std::string>*>(ctx);
        v->push_back(std::to_string(index) + ":" + token);
        // A nonzero result ends the walk, but the token just handed over still counts: the result
        // is 3 and "4" is not passed on.
        return index == 2 ? 1 : 0;
    };
    EXPECT_EQ(split_string(buf.data(), ',', cb, &seen), 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"0:1", "1:2", "2:3"}));

    uint32_t values[64];
    std::string nums = "10, 20,4294967295,99999999999,x,7";
    // Spaces before a number are skipped, and a token that is no number still takes its slot, as
    // 0, so later values keep their position. The largest 32-bit value fits exactly; the next
    // token exceeds it.
    EXPECT_EQ(split_string_to_uint32(nums.data(), ',', values), 6);
    EXPECT_EQ(values[0], 10u);
    EXPECT_EQ(values[1], 20u);
    EXPECT_EQ(values[2], 4294967295u);
    EXPECT_EQ(values[3], 4294967295u);  // saturates
    EXPECT_EQ(values[4], 0u);
    EXPECT_EQ(values[5], 7u);
    std::string many;
    for (int i = 0; i < 100; i++) many += std::to_string(i) + ",";
    // No array size is passed, so the array must have 64 entries. Of the 100 numbers the first 64
    // are stored and the rest ignored.
    EXPECT_EQ(split_string_to_uint32(many.data(), ',', values), 64);
    EXPECT_EQ(values[63], 63u);
}

TEST(StrutilTest, SplittingAtWhiteSpace) {
    char s[] = "  cmd \"two words\" last  ";
    char* toks[4];
    // White space within the quotes does not split, and the quotes themselves are dropped.
    EXPECT_EQ(split(s, toks, 4), 3);
    EXPECT_EQ(as_vector(toks, 3), (std::vector<std::string>{"cmd", "two words", "last"}));
    char s2[] = "a b c d";
    EXPECT_EQ(split(s2, toks, 2), 2);
    EXPECT_STREQ(toks[1], "b");
    char s3[] = " \t ";
    EXPECT_EQ(split(s3, toks, 4), 0);

    char s4[] = " p  q r ";
    char* out[6] = {(char*)"prog", nullptr, nullptr, nullptr, nullptr, nullptr};
    // Storing begins at slot 1, so the program name in slot 0 survives. The result counts the
    // added tokens, 3, not the 4 slots in use.
    EXPECT_EQ(split_string_by_space(s4, 1, 6, out), 3);
    EXPECT_STREQ(out[0], "prog");
    EXPECT_EQ(as_vector(out + 1, 3), (std::vector<std::string>{"p", "q", "r"}));
    char s5[] = "a b c d";
    EXPECT_EQ(split_string_by_space(s5, 0, 2, out), 2);
    EXPECT_STREQ(out[1], "b");
}

TEST(StrutilTest, WalkingPackedTexts) {
    const char buf[] = "one\0two\0three\0par";  // last text unterminated
    // Leaves out the terminator the compiler adds, so "par" has none within len = 17. The texts
    // start at 0, 4, 8 and 14.
    const int len = (int)sizeof(buf) - 1;
    const char* out[8];
    const char* rest = nullptr;
    // Rest points to the first byte not handed out: the unfinished "par" at 14 here, or "three" at
    // 8 when only two slots are given. It is null when the length ends exactly on a terminator, as
    // with 14.
    EXPECT_EQ(split_strings(buf, len, out, 8, &rest), 3);
    EXPECT_STREQ(out[2], "three");
    EXPECT_EQ(rest, buf + 14);
    EXPECT_EQ(split_strings(buf, len, out, 2, &rest), 2);
    EXPECT_EQ(rest, buf + 8);
    EXPECT_EQ(split_strings(buf, 14, out, 8, &rest), 3);
    EXPECT_EQ(rest, nullptr);

    const char* next = nullptr;
    int next_len = -1;
    EXPECT_EQ(split_one_string(buf, len, &next, &next_len), buf);
    EXPECT_EQ(next, buf + 4);
    EXPECT_EQ(next_len, len - 4);
    // Without a terminator in range the same piece is handed back through next and next_len, so a
    // caller reading in blocks can keep it and append more.
    EXPECT_EQ(split_one_string(buf + 14, 3, &next, &next_len), nullptr);
    EXPECT_EQ(next, buf + 14);
    EXPECT_EQ(next_len, 3);
    EXPECT_EQ(split_one_string(buf, 4, &next, &next_len), buf);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(next_len, 0);
}

TEST(StrutilTest, ParsingTagsAndValues) {
    logcap_start();
    char v[64];
    const char* after = nullptr;
    const char* text = "Model: Fast Drive  \nSerial = \"AB 12\"\nName=plain rest\r\nLast: tail";

    // The tag matches in either case, and spaces around the value are dropped, leaving the ten
    // characters of "Fast Drive". The pointer after it rests on the end mark itself, so a
    // following parse can go on from there.
    EXPECT_EQ(parse_tag(text, "model:", "\n", v, 63, &after), 10);
    EXPECT_STREQ(v, "Fast Drive");
    EXPECT_EQ(*after, '\n');
    // Without an end mark a quoted value runs to its closing quote and a plain one to the next
    // white space, which is why Name gives only "plain" below. A maximum of 0 means no limit, so
    // the buffer must then fit whatever is found.
    EXPECT_EQ(parse_tag(text, "serial =", nullptr, v, 63), 5);
    EXPECT_STREQ(v, "AB 12");
    EXPECT_EQ(parse_tag(text, "NAME=", nullptr, v, 0), 5);
    EXPECT_STREQ(v, "plain");
    EXPECT_EQ(parse_tag(text, "name=", "REST", v, 63), 5);
    EXPECT_STREQ(v, "plain");
    EXPECT_EQ(parse_tag(text, "missing", nullptr, v, 63), -1);
    // An end mark that does not occur is a failure; the value is not taken up to the end of the
    // text.
    EXPECT_EQ(parse_tag(text, "model:", "<end>", v, 63), -1);
    EXPECT_EQ(parse_tag(nullptr, "model:", nullptr, v, 63), -1);
    EXPECT_EQ(parse_tag(text, "model:", "\n", v, 4), -1);  // logged

    // The value runs to the end of its line, with the carriage return left out.
    EXPECT_EQ(parse_tag_endline(text, "name=", v, 63), 10);
    EXPECT_STREQ(v, "plain rest");
    EXPECT_EQ(parse_tag_endline(text, "last:", v, 63), 4);  // no line feed at the end
    EXPECT_STREQ(v, "tail");

    const char* cfg = "a=1; path='/x/it\\'s'; name=\"q\" ; size = 42;";
    EXPECT_EQ(parse_value(cfg, "size", ";", v, 64), 4);  // the "=" is part of the value here
    EXPECT_STREQ(v, "= 42");
    EXPECT_EQ(parse_value(cfg, "size =", ";", v, 64), 2);
    EXPECT_STREQ(v, "42");
    // The backslash keeps the quote after it from ending the value and stays in the result, which
    // makes eight characters. The size of 64 includes the terminator here, while parse_tag above
    // got 63 for the same buffer.
    EXPECT_EQ(parse_value(cfg, "path=", ";", v, 64), 8);
    EXPECT_STREQ(v, "/x/it\\'s");
    EXPECT_EQ(parse_value(cfg, "NAME=", ";", v, 64), 1);
    EXPECT_STREQ(v, "q");
    // With no end mark a plain value stops at white space, so the semicolon becomes part of it.
    EXPECT_EQ(parse_value(cfg, "a=", nullptr, v, 64), 2);
    EXPECT_STREQ(v, "1;");
    EXPECT_EQ(parse_value(cfg, "nope", ";", v, 64), -1);
    EXPECT_EQ(parse_value(cfg, "size =", ";", v, 2), -1);  // "42" needs 3 bytes; logged

    std::vector<std::string> lines = logcap_lines();
    // Only the two values that did not fit are logged; tags that are missing give -1 silently.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("): parse_tag (model:) failed - value len 10 larger than maxlen 4\n"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("): parse_value failed: (size =) 2 2\n"), std::string::npos) << lines[1];
}

TEST(StrutilTest, ReplaceAndReverse) {
    struct Case {
        const char* src, *from, *to;
        size_t size;
        int rc;
        const char* want;
    };
    // Matches are taken from the left without overlap, so "aaa" gives "b" for the first two
    // letters and keeps the third. A size of 6 holds five characters and the terminator, which is
    // just "a+-+b". An empty search text is refused and leaves an empty result.
    const Case cases[] = {
        {"a-b-c", "-", "+-+", 64, 0, "a+-+b+-+c"},
        {"aaa", "aa", "b", 64, 0, "ba"},
        {"none here", "xyz", "q", 64, 0, "none here"},
        {"abab", "ab", "", 64, 0, ""},
        {"a-b-c", "-", "+-+", 6, -1, "a+-+b"},  // cut to fit, still terminated
        {"abc", "", "x", 64, -1, ""},
    };
    for (const Case& c : cases) {
        char dst[64];
        // The fill holds no zero byte, so a result without its terminator would not compare equal.
        memset(dst, 'z', sizeof(dst));
        EXPECT_EQ(string_replace(c.src, c.from, c.to, dst, c.size), c.rc) << c.src;
        EXPECT_STREQ(dst, c.want) << c.src;
    }

    char r[] = "abcdef";
    EXPECT_STREQ(string_reverse(r, 6), "fedcba");
    // Only the first three characters turn: "fed" becomes "def" and "cba" stays.
    EXPECT_STREQ(str_reverse_in_place(r, 3), "defcba");
    char r2[] = "ab";
    EXPECT_STREQ(string_reverse(r2, 10), "ba");  // stops at the terminator
}

TEST(StrutilTest, HexAndBase64) {
    const unsigned char bytes[] = {0x00, 0x1f, 0xab, 0xff};
    char hex[16];
    EXPECT_EQ(bin2string(bytes, 4, hex, sizeof(hex), 1), 8);
    EXPECT_STREQ(hex, "001fabff");
    EXPECT_EQ(bin2string(bytes, 4, hex, sizeof(hex), 0), 8);
    EXPECT_STREQ(hex, "001FABFF");
    // Four bytes give eight digits and a terminator. One byte short is refused as a whole, with an
    // empty text in place of a partial one.
    EXPECT_EQ(bin2string(bytes, 4, hex, 8, 1), -1);  // needs 9
    EXPECT_STREQ(hex, "");
    EXPECT_EQ(bin2string(bytes, 0, hex, 1, 1), 0);

    unsigned char out[8] = {};
    EXPECT_EQ(string2bin("001FabFF", 0, out), 0);
    EXPECT_EQ(memcmp(out, bytes, 4), 0);
    // With an odd count the first digit forms a byte alone, as if a 0 stood before it.
    EXPECT_EQ(string2bin("abc", 3, out), 0);  // odd: "a", then "bc"
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xbc);
    EXPECT_EQ(string2bin("12zz", 0, out), -1);
    EXPECT_EQ(string2bin("12", 4, out), -1);  // the terminator is no digit
    EXPECT_EQ(string2bin(nullptr, 0, out), -1);

    // Both results are 16 above the bare encoded length, which is 4 for three bytes and 0 for
    // none.
    EXPECT_EQ(base64_outlen(3), 20u);
    EXPECT_EQ(base64_outlen(0), 16u);
    char b64[] = "ab+/cd==";
    // Turns the text into the form used in URLs: "+" becomes "-", "/" becomes "_" and the two
    // padding signs go, so eight characters shrink to six.
    EXPECT_EQ(base64_clean(b64, 0), 6);
    EXPECT_STREQ(b64, "ab-_cd");
}

TEST(StrutilTest, RandomStrings) {
    random_init(4);
    // The index is the kind passed to random_string, so the order of these sets matters.
    const char* sets[] = {"0123456789", "0123456789abcdef", "0123456789abcdefghijklmnopqrstuvwxyz",
                          "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"};
    for (int kind = 0; kind < 4; kind++) {
        std::string seen;
        for (int i = 0; i < 200; i++) {
            char buf[9];
            ASSERT_EQ(random_string(buf, 8, kind), 8);
            ASSERT_EQ(strlen(buf), 8u);
            for (char c : std::string(buf)) {
                ASSERT_NE(strchr(sets[kind], c), nullptr) << kind << " " << c;
                if (seen.find(c) == std::string::npos) seen += c;
            }
        }
        // The 1600 characters drawn per kind give each of the 62 in the largest set about 26
        // chances, so a missing one points to a range error and not to bad luck.
        EXPECT_EQ(seen.size(), strlen(sets[kind])) << kind;  // every character turns up
    }
    char buf[9] = "untouch";
    // An unknown kind is refused before the buffer is touched.
    EXPECT_EQ(random_string(buf, 8, 4), -1);
    EXPECT_STREQ(buf, "untouch");
}

TEST(StrutilTest, EditDistance) {
    struct Case {
        const char* a, *b;
        int want;
    };
    // Counts inserted, deleted and changed letters: "flaw" loses its f and gains an n, which makes
    // 2. Texts of 16 characters are still measured; if either has 17 the result is -1, unless both
    // are equal.
    const Case cases[] = {
        {"flaw", "lawn", 2},          {"kitten", "sitting", 3}, {"", "abc", 3}, {"abc", "", 3},
        {"same", "same", 0},          {"a", "b", 1},            {"abcdefghijklmnop", "abcdefghijklmnoq", 1},
        {"abcdefghijklmnopq", "abcdefghijklmnopq", 0},  // equal: no length limit
        {"abcdefghijklmnopq", "abcdefghijklmnopr", -1}, {"short", "abcdefghijklmnopq", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(string_difference(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(StrutilTest, EncodedNumbersRoundTrip) {
    logcap_start();
    // The alphabet has 32 characters, 23 letters and 9 digits; a shorter one is refused with -1,
    // as the last encode call shows.
    const char* alphabet = "abcdefghijklmnopqrstuvw123456789";
    const uint64_t values[] = {0, 1, 31, 32, 12345, 0xffffffffULL, 0x123456789abcdefULL, ~0ULL};
    for (uint64_t v : values) {
        char out[17];
        int n = uint_encode_to_string(v, alphabet, out);
        ASSERT_EQ(n, (int)strlen(out));
        ASSERT_GE(n, 5);
        ASSERT_LE(n, 16);
        EXPECT_EQ(uint_decode_from_string(out, n), v) << out;
        // Either case reads the same.
        std::string upper = out;
        // The cast is needed because toupper is undefined for negative values other than EOF,
        // which a plain char can hold.
        for (char& c : upper) c = (char)toupper((unsigned char)c);
        EXPECT_EQ(uint_decode_from_string(upper.c_str(), n), v) << upper;
        // A changed digit fails the check.
        std::string bad = out;
        // Picks a letter that differs from the present one, so the text really changes. A failed
        // decode returns 0, which is also what an encoded 0 decodes to.
        bad[n - 1] = bad[n - 1] == 'a' ? 'b' : 'a';
        EXPECT_EQ(uint_decode_from_string(bad.c_str(), n), 0u) << bad;
    }
    EXPECT_EQ(uint_decode_from_string("abcd", 4), 0u);
    EXPECT_EQ(uint_decode_from_string(nullptr, 9), 0u);
    EXPECT_EQ(uint_encode_to_string(1, "short", nullptr), -1);
    std::vector<std::string> lines = logcap_lines();
    // Each value is decoded three times and each time logs one line, even when the check fails.
    // The calls with too short or null text and the refused encode add none.
    ASSERT_EQ(lines.size(), 3 * (sizeof(values) / sizeof(values[0])));
    EXPECT_NE(lines[0].find("): decode val: 0 scrc = 0 crc = 0 l = 2 len 5\n"), std::string::npos) << lines[0];
}

}  // namespace
