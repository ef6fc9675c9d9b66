// Framed console boxes, written through the logger one line per entry with
// no prefix. W is the full line width, frame included; the library prints
// 80-column boxes.
//
// print_box takes a null-terminated list of line entries, each chosen
// by its first character:
//   empty or only white space   a blank framed line "|   ...   |"
//   "-"                         a rule "+---...---+" (the rest ignored)
//   ":"                         the rest as a title, centred (wrapped when
//                               longer than W - 6)
//   "#"                         nothing (a comment)
//   anything else               body text: one blank framed line per leading
//                               line feed, the text word-wrapped into centred
//                               lines, one blank framed line per trailing
//                               line feed
// Widths below 7 are raised to 7 for framed lines.
#pragma once

// A rule, every entry, a rule (no rules when W < 2). Returns the
// number of lines queued; -1 for a null list.
int print_box(int W, const char** lines);
// print_box of the one entry text.
int print_in_box(int W, const char* text);
// Body text word-wrapped at spaces into centred framed lines of at most
// W - 6 characters; a longer word is cut.
void print_wrapped_text(const char* text, int W);
// A title bar ".---[ title ]---." (the title cut to W - 6) and one open line.
void text_box_title(int W, const char* title);
// An empty line, the title bar, the text in left-aligned framed lines broken
// at spaces, tabs and line breaks, a "|___|" bottom line and an empty line.
// Returns 0.
int text_box(int W, const char* title, const char* text);
