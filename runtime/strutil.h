// Byte-wise helpers for zero-terminated texts.
//
// White space is what isspace() accepts (space, \t, \n, \v, \f, \r). Counts
// named n limit how many characters are looked at and never read past a
// terminator unless a function says so. Functions that write into a
// caller's buffer either take its size (dst_size) or say how large it must be.
// Nothing here locks or keeps state.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Chunk-file codes: v (XORed with a fixed mask cut to v's own bit width when
// scramble != 0, which is one-to-one over all v >= 2^31) in base 32, most
// significant 5-bit group first, digits "a".."z" then "0".."5", at least one.
// out holds 14 bytes. Returns the length.
int string_hex_compress(uint64_t v, int scramble, char* out);

// Copies at most n - 1 characters and always terminates. Null (doing
// nothing) for a null argument or n == 0.
char* strncpyZt(char* dst, const char* src, size_t n);
// 1 for null or only white space, else 0.
int is_string_empty(const char* s);
// Cuts trailing white space in place; returns the first non-white character
// (the terminator when none). Null for null.
char* trim(char* s);
char* trim_leading(char* s);     // first non-white character (or the end)
char* trim_tail(char* s);        // cuts trailing white space; returns s
char* trim_or_setnull(char* s);  // first non-white character, null when none

// Copies the first n characters of s minus white space into out (n + 1
// bytes); returns the count. out empty and 0 for null s or n <= 0.
int strip_space(const char* s, int n, char* out);
// Cuts s at its first \r or \n; returns s.
char* StripLFCR(char* s);
// Copies the first n characters (0: all) keeping letters, digits, space and
// "#-._", tabs turned to spaces; out holds that many + 1. Returns the length
// written, -1 for null s or out.
int string_clean(const char* s, int n, char* out);
// In the first n characters replaces all but letters, digits, "-" (and space
// when keep_space > 0) by c. 1 when anything was replaced.
int strip_symbols(char* buf, int n, int keep_space, char c);
// Copies up to n characters, stopping after c (or after src's terminator).
// The count copied including c, or -1 when c was not met.
int memccpy_till_chr(char* dst, const char* src, char c, int n);
// Replaces the heap text *p by a heap copy of s (at most n characters when
// n > 0; null for null s) and frees the old. 0, or -1 with *p unchanged when
// the copy cannot be made.
int free_and_strndup(char** p, const char* s, int n);
// s when it holds a non-white character, else fallback.
const char* string_if_empty(const char* s, const char* fallback);
// Length of s but at most n; 0 for null or n <= 0.
int strlen_safe(const char* s, int n);

// Lower-cases "A"-"Z" of at most n characters of src into dst, terminated,
// never writing more than dst_size bytes. Returns dst, null for a null
// argument or dst_size 0.
char* strtolower(const char* src, char* dst, int n, size_t dst_size);
// In place over the first n characters; returns buf.
char* strtolower(char* buf, int n);
// Copies src upper-casing "a"-"z", cut to fit dst_size. Returns the length
// written, -1 for a null argument or dst_size 0.
int str_toupper(const char* src, char* dst, size_t dst_size);
// 1 when one of the first n characters is "A"-"Z".
int has_uppercase(const char* s, int n);

// First / last c within the first n characters, or null.
char* strnchr_private(const char* s, int n, char c);
char* strnrchr_private(const char* s, int n, char c);
// First needle lying wholly within the first n characters of s (the second
// ignoring case); s for an empty needle; null when absent.
char* strnstr(const char* s, const char* needle, size_t n);
char* strncasestr(const char* s, const char* needle, size_t n);
// First of the first n characters that is in set, or null.
char* strnpbrk(const char* s, const char* set, int n);
// 1 when the first n characters (0: all) hold one of "<{()}>".
int has_braces(const char* s, int n);
// 0 when both are null or equal (ignoring case when nocase != 0), else 1.
int is_string_changed(const char* a, const char* b, int nocase);

// A reentrant tokenizer that also returns the empty tokens between adjacent
// delimiters. Pass s on the first call and null afterwards; the walk ends
// (null) when the rest is empty, so a trailing delimiter adds no token.
// found receives the delimiter that ended the token (0 at the end).
char* strtok_private(char* s, const char* delims, char** cursor);
char* strtok_private(char* s, const char* delims, char** cursor, char* found);

// In place at white space into at most max tokens; a token starting with a
// double quote runs to the next one, quotes removed. Returns the count.
int split(char* s, char** tokens, int max);

// Trims s and splits it in place at sep into at most max tokens: white space
// after a separator is skipped; a token starting with a single or double
// quote runs to the matching quote (removed) and anything up to the next sep
// is dropped. tokens[count] is null when count < max. Returns the count.
int split_string(char* s, char sep, char** tokens, int max);
typedef int (*split_callback_t)(int index, void* ctx, char* token);
// The same, handing each token to cb until it returns non-zero; returns the
// number handed over.
int split_string(char* s, char sep, split_callback_t cb, void* ctx);
// The same (at most 64 tokens), each read as a decimal number (saturating,
// 0 when it has no digits) into values, which holds 64. Returns the count.
int split_string_to_uint32(char* s, char sep, uint32_t* values);
// Splits s in place at white space into out[first] .. out[last - 1]; the
// tokens point into s. Returns the number stored.
int split_string_by_space(char* s, int first, int last, char** out);
// Walk a buffer of len bytes holding terminated texts one after another. The
// first hands out up to max texts and sets *rest to the first byte not
// handed out (null when all len bytes were used); an unterminated tail is
// never handed out. The second returns the first text (null when the buffer
// holds no terminated text) and sets *next / *next_len to what follows (null
// / 0 when nothing does).
int split_strings(const char* buf, int len, const char** out, int max, const char** rest);
const char* split_one_string(const char* buf, int len, const char** next, int* next_len);

// Finds tag ignoring case, skips white space, and copies the value into dst
// (maxlen + 1 bytes; maxlen < 1: no limit, dst as large as s). The value runs
// to end (found ignoring case; white space before it dropped), or when end
// is null to the next white space; a value in double quotes runs to the
// closing quote and loses the quotes. Returns the value's length; -1 when
// s is null, tag or end is not found, or the value is longer than maxlen
// (logged). after (when given) receives where the value ended in s.
int parse_tag(const char* s, const char* tag, const char* end, char* dst, int maxlen, const char** after);
int parse_tag(const char* s, const char* tag, const char* end, char* dst, int maxlen);
// parse_tag up to the end of the line (or of the text), without a final \r.
int parse_tag_endline(const char* s, const char* tag, char* dst, int maxlen);
// Finds tag ignoring case, skips white space, copies a value in single or
// double quotes (to the matching quote not preceded by a backslash) or else
// up to the first character of delims (white space when null). dst holds
// maxlen bytes with the terminator; a longer value is logged and gives -1, as
// does a missing tag. Returns the length.
int parse_value(const char* s, const char* tag, const char* delims, char* dst, int maxlen);

// src into dst with every from replaced by to. 0; -1 for a null argument, an
// empty from or dst_size 0, or when the result is cut to fit dst_size.
int string_replace(const char* src, const char* from, const char* to, char* dst, size_t dst_size);
// Reverse the first n characters in place; return buf.
char* string_reverse(char* buf, int n);
char* str_reverse_in_place(char* buf, int n);
// The n bytes of src as 2n hexadecimal digits (lower-case when lower != 0),
// terminated. Returns 2n; -1 (dst emptied when it has room) when a pointer is
// null, n < 0 or dst_size < 2n + 1.
int bin2string(const void* src, int n, char* dst, size_t dst_size, int lower);
// n hexadecimal digits (0: the whole text; either case) into (n + 1) / 2
// bytes; with an odd n the first digit alone makes the first byte. 0, or -1
// for a null argument or a character that is not a hexadecimal digit.
int string2bin(const char* hex, int n, unsigned char* out);
// Room for the base64 text of n bytes, with slack.
size_t base64_outlen(size_t n);
// Makes base64 text URL-safe in place ("+" to "-", "/" to "_") over the first
// n characters (0: all) and cuts the trailing "=" padding. Returns the new length.
int base64_clean(char* buf, int n);
// n random characters and a terminator from the first 10, 16, 36 or 62 of
// digits, lower-case, upper-case (kind 0..3). Returns n; -1, writing
// nothing, for another kind, a null buf or n < 0.
int random_string(char* buf, int n, int kind);
// Levenshtein distance; 0 for equal texts, -1 when either is longer than 16.
int string_difference(const char* a, const char* b);
// v in base 32 over the 32 characters of alphabet (at least two digits),
// a length character and two check characters from the digit sum; the whole
// text reversed, so the number reads most significant digit first. out holds
// 17 bytes. Returns the length, -1 for a null argument.
int uint_encode_to_string(uint64_t v, const char* alphabet, char* out);
// Reads a text encoded with the alphabet "a"-"w", "1"-"9" (either case),
// logs what it read, and returns the value when length and check match,
// else 0 (also for n <= 4).
uint64_t uint_decode_from_string(const char* text, int n);
