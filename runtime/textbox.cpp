/*
 * Formats text into fixed-width lines and queues each one through emit. print_box picks a rule, a
 * blank, a centred title or a wrapped body by an entry's first character; text_box draws a title
 * bar and left-aligned rows instead. wrap_text and print_centered_text call each other: the first
 * cuts pieces that fit, the second prints a fitting piece and sends a longer one back to be cut.
 * Widths are brought into range before a line is built, since the buffer is sized from W.
 */
#include "runtime/textbox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/log.h"
#include "runtime/strutil.h"

namespace {
constexpr int kMinFramed = 7;  // "|  x  |": room for one character
constexpr int kMaxWidth = 4096;

int framed_width(int W) {
    if (W < kMinFramed) return kMinFramed;
    return W > kMaxWidth ? kMaxWidth : W;
}

// A line buffer of W + 101 bytes, the room the centring format needs.
struct line_buf_s {
    char stack[512];
    char* p;
    explicit line_buf_s(int W) {
        size_t need = (size_t)W + 101;
        // Up to W = 411 the line fits in stack; wider ones come from the heap, where p may be
        // null, so callers test it before writing. p can point into the object itself, so a
        // line_buf_s must not be copied.
        p = need <= sizeof(stack) ? stack : static_cast<char*>(malloc(need));
    }
    ~line_buf_s() {
        if (p != stack) free(p);
    }
    size_t size(int W) const { return (size_t)W + 101; }
};

// The line is an argument and not the format, so a % in the text prints as it is.
void emit(const char* line) { log_async(0, NULL, "%s\n", line); }

int print_line(int W, char edge, char fill) {
    if (W < 2) return 0;
    W = W > kMaxWidth ? kMaxWidth : W;
    line_buf_s b(W);
    if (!b.p) return 0;
    b.p[0] = edge;
    memset(b.p + 1, fill, (size_t)W - 2);
    b.p[W - 1] = edge;
    b.p[W] = '\0';
    emit(b.p);
    return 1;
}

int print_rule(int W) { return print_line(W, '+', '-'); }

int print_blank(int W) {
    W = framed_width(W);
    line_buf_s b(W);
    if (!b.p) return 0;
    snprintf(b.p, b.size(W), "|%*s|", W - 2, "");
    emit(b.p);
    return 1;
}

int wrap_text(const char* text, int W);

// t[0..n) centred between the frame; longer than the room, it is wrapped.
int print_centered_text(const char* t, int n, int W) {
    W = framed_width(W);
    const int R = W - 6;
    if (n > R) {
        char* copy = strndup(t, (size_t)n);
        if (!copy) return 0;
        int lines = wrap_text(copy, W);
        free(copy);
        return lines;
    }
    line_buf_s b(W);
    if (!b.p) return 0;
    // An odd leftover goes to the right: with W = 80 and n = 5, R is 74, p is 34 and 35 blanks
    // follow the text.
    const int p = (R - n) / 2;
    snprintf(b.p, b.size(W), "|%*s%*s%.*s%*s%*s|", 2, "", p, "", n, t, R - n - p, "", 2, "");
    emit(b.p);
    return 1;
}

int wrap_text(const char* text, int W) {
    if (!text || !*text) return 0;
    W = framed_width(W);
    const int R = W - 6;
    int E = (int)strlen(text);
    while (E > 0 && text[E - 1] == '\n') E--;
    int lines = 0, pos = 0;
    while (pos < E) {
        while (pos < E && text[pos] == ' ') pos++;
        if (pos >= E) break;
        const int s = pos;
        if (s + R >= E) {
            lines += print_centered_text(text + s, E - s, W);
            break;
        }
        int end = s + R;  // a word longer than the room is cut
        // Starts at s + R, one past the room, since a space right there lets a full-width piece
        // stand. With no space found, end stays at s + R, so pos moves on in either case.
        for (int b = s + R; b > s; b--) {
            if (text[b] == ' ') {
                end = b;
                break;
            }
        }
        lines += print_centered_text(text + s, end - s, W);
        pos = end;
    }
    return lines;
}

int print_body(int W, const char* entry) {
    int lines = 0;
    const char* p = entry;
    for (; *p == '\n'; p++)
        if (W >= 2) lines += print_blank(W);
    lines += wrap_text(p, W);
    size_t n = strlen(p);
    // wrap_text has dropped the trailing line feeds, so they are counted here: "\nHi\n\n" gives
    // one blank, the text and two blanks, 4 lines.
    for (size_t i = n; i > 0 && p[i - 1] == '\n'; i--)
        if (W >= 2) lines += print_blank(W);
    return lines;
}

int print_entry(int W, const char* entry) {
    if (is_string_empty(entry)) return print_blank(W);
    switch (entry[0]) {
        case '-':
            return print_rule(W);
        case ':':
            return print_centered_text(entry + 1, (int)strlen(entry + 1), W);
        case '#':
            return 0;
        default:
            return print_body(W, entry);
    }
}
}  // namespace

int print_box(int W, const char** lines) {
    if (!lines) return -1;
    int n = print_rule(W);
    for (const char** l = lines; *l; l++) n += print_entry(W, *l);
    return n + print_rule(W);
}

int print_in_box(int W, const char* text) {
    const char* lines[] = {text, nullptr};
    return print_box(W, lines);
}

void print_wrapped_text(const char* text, int W) { wrap_text(text, W); }

void text_box_title(int W, const char* title) {
    W = framed_width(W);
    if (!title) title = "";
    int tlen = (int)strlen(title);
    if (tlen > W - 6) tlen = W - 6;  // ".[ " and " ]." take six
    // With W = 80 and a 3-character title, m is 38, so 36 dashes go left and 35 right; the
    // bracketed title takes 7 and the two dots 2, which makes 80.
    int m = (W - tlen) / 2;
    int left = m - 2 < 0 ? 0 : m - 2;
    int right = W - 2 - left - (tlen + 4);
    if (right < 0) {  // a title of W - 6 leaves no room for dashes
        left += right;
        right = 0;
    }
    line_buf_s b(W);
    if (!b.p) return;
    char* o = b.p;
    *o++ = '.';
    memset(o, '-', (size_t)left);
    o += left;
    o += sprintf(o, "[ %.*s ]", tlen, title);
    memset(o, '-', (size_t)right);
    o += right;
    *o++ = '.';
    *o = '\0';
    emit(b.p);
    print_blank(W);
}

static bool is_break(char c) { return c == '\r' || c == '\n'; }

int text_box(int W, const char* title, const char* text) {
    W = framed_width(W);
    const int room = W - 4;
    emit("");
    text_box_title(W, title);
    line_buf_s b(W);
    if (b.p && text) {
        const char* p = text;
        for (;;) {
            while (is_break(*p)) p++;
            if (!*p) break;
            // Looks one character past the room, enough to tell whether the line goes on, without
            // measuring all the remaining text for every row.
            int avail = (int)strnlen(p, (size_t)room + 1);
            int len = 0;
            while (len < avail && len < room && !is_break(p[len])) len++;
            if (len == room && avail > room && !is_break(p[room])) {
                // Too long for one line: break after the last space or tab.
                for (int k = room - 1; k >= 0; k--) {
                    if (p[k] == ' ' || p[k] == '\t') {
                        len = k + 1;
                        break;
                    }
                }
            }
            // The field is one wider than room, so a blank stands before the right edge even on a
            // full row.
            snprintf(b.p, b.size(W), "| %-*.*s|", W - 3, len, p);
            emit(b.p);
            p += len;
        }
    }
    print_line(W, '|', '_');
    emit("");
    return 0;
}
