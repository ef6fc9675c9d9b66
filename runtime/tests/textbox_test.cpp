/*
 * Draws boxes through the text box helpers and compares the captured log lines with lines
 * assembled from exact padding counts. The fixture starts a capture before each test, and
 * printed() strips the line feeds and empties the capture, so each call returns just what was
 * drawn since the one before. The print_ functions frame centred text and leave two spaces at each
 * side, while text_box draws left-aligned rows under a title bar, so each style has its own line
 * builder.
 */
#include "runtime/textbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/tests/logcapture_fixture.h"

namespace {

class TextboxTest : public ::testing::Test {
  protected:
    void SetUp() override { logcap_start(); }
    // The queued lines, each without its line feed (which every entry must end in).
    std::vector<std::string> printed() {
        std::vector<std::string> out;
        for (std::string l : logcap_lines()) {
            EXPECT_FALSE(l.empty());
            if (!l.empty() && l.back() == '\n') {
                l.pop_back();
            } else {
                ADD_FAILURE() << "entry without line feed: " << l;
            }
            out.push_back(l);
        }
        // Without this the next call in the same test would return the old lines again.
        logcap_clear();
        return out;
    }
};

const std::string kRule = "+" + std::string(78, '-') + "+";
const std::string kBlank = "|" + std::string(78, ' ') + "|";

// Both paddings are passed in so that the expected split of an odd space is stated, not computed.
// The line is left + right + text + 2 wide.
std::string centred(const std::string& t, int left, int right) {
    return "|" + std::string(left, ' ') + t + std::string(right, ' ') + "|";
}

// The text between the frame, without the centring spaces.
std::string inner(const std::string& line) {
    // Needs a line of at least two characters, or the unsigned length would wrap around.
    std::string s = line.substr(1, line.size() - 2);
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

TEST_F(TextboxTest, TitleRuleAndBody) {
    // A leading colon marks a title and a dash a rule; the result counts all lines drawn, frame
    // included. Between the borders are 78 columns: "Title" leaves 73, split 36 and 37, so the odd
    // space goes to the right.
    const char* entry[] = {":Title", "-", "Hello world", nullptr};
    EXPECT_EQ(print_box(80, entry), 5);
    std::vector<std::string> want = {kRule, centred("Title", 36, 37), kRule, centred("Hello world", 33, 34), kRule};
    EXPECT_EQ(printed(), want);
    for (const std::string& l : want) EXPECT_EQ(l.size(), 80u);
}

TEST_F(TextboxTest, EntryKinds) {
    // Each of the three white space entries gives a blank line, the one starting with "#" gives
    // nothing, and whatever follows a leading dash is ignored.
    const char* entry[] = {"   ", "", "\t\r\n", "# a comment", "-anything", ":  spaced", nullptr};
    print_box(80, entry);
    std::vector<std::string> want = {kRule, kBlank, kBlank, kBlank, kRule,
                                     // a title keeps its leading spaces
                                     centred("  spaced", 35, 35), kRule};
    EXPECT_EQ(printed(), want);

    EXPECT_EQ(print_box(80, nullptr), -1);
    const char* empty[] = {nullptr};
    EXPECT_EQ(print_box(80, empty), 2);
    // Also shows that the null list drew nothing, since only the two rules of the empty list are
    // captured.
    EXPECT_EQ(printed(), (std::vector<std::string>{kRule, kRule}));
}

TEST_F(TextboxTest, LineFeedsAroundBodyGiveBlankLines) {
    // Each line feed before or after the text becomes a blank line: two, the text, one, and the
    // two rules make six.
    EXPECT_EQ(print_in_box(80, "\n\nText\n"), 6);
    EXPECT_EQ(printed(), (std::vector<std::string>{kRule, kBlank, kBlank, centred("Text", 37, 37), kBlank, kRule}));
}

TEST_F(TextboxTest, WrapsAtTheLastSpaceWithinTheRoom) {
    // 200 characters of words of varying length.
    std::string text;
    for (int i = 0; text.size() < 200; i++) {
        if (!text.empty()) text += ' ';
        // Word lengths run through 1 to 9 in mixed order, because 7 and 9 share no factor, so the
        // breaks fall at changing places.
        text += std::string(1 + (i * 7) % 9, (char)('a' + i % 26));
    }
    text.resize(200);
    while (text.back() == ' ') text.pop_back();
    print_wrapped_text(text.c_str(), 80);
    std::vector<std::string> lines = printed();
    ASSERT_GE(lines.size(), 3u);

    // Rebuild the expected cuts independently.
    std::vector<std::string> want;
    size_t s = 0;
    while (s < text.size()) {
        while (s < text.size() && text[s] == ' ') s++;
        // The room is 74: 80 less a border and two spaces at each side. A remainder that fits is
        // the last line.
        if (s + 74 >= text.size()) {
            want.push_back(text.substr(s));
            break;
        }
        // The search starts one past the room on purpose: a space exactly there lets a line use
        // all 74 columns, since the space itself is dropped.
        size_t b = text.rfind(' ', s + 74);
        want.push_back(text.substr(s, b - s));
        s = b;
    }
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].size(), 80u);
        EXPECT_EQ(inner(lines[i]), want[i]);
        EXPECT_LE(want[i].size(), 74u);
    }
    std::string joined;
    for (auto& w : want) joined += (joined.empty() ? "" : " ") + w;
    // Joining the cuts with single spaces must restore the text, so no word may be lost, doubled
    // or split.
    EXPECT_EQ(joined, text);
}

TEST_F(TextboxTest, LongWordIsCut) {
    std::string word(100, 'w');
    std::string text = "ab " + word + " cd";
    print_wrapped_text(text.c_str(), 80);
    std::vector<std::string> lines = printed();
    // The only space within reach of the first line is the one after "ab".
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(inner(lines[0]), "ab");
    EXPECT_EQ(inner(lines[1]), std::string(74, 'w'));
    // The rest of the cut word does not get a line of its own; the text after it continues on the
    // same line, 26 letters and " cd".
    EXPECT_EQ(inner(lines[2]), std::string(26, 'w') + " cd");

    print_wrapped_text(word.c_str(), 80);
    lines = printed();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "|  " + std::string(74, 'w') + "  |");
    EXPECT_EQ(inner(lines[1]), std::string(26, 'w'));

    // Null, empty and bare line feeds draw nothing, whereas print_in_box above turns line feeds
    // around a text into blank lines.
    print_wrapped_text(nullptr, 80);
    print_wrapped_text("", 80);
    print_wrapped_text("\n\n", 80);
    EXPECT_TRUE(printed().empty());
}

TEST_F(TextboxTest, LongTitleIsWrapped) {
    std::string title(40, 't');
    title += ' ';
    // One more than the room of 74, so the title breaks at its space. The colon is not counted, as
    // the 74 letters below fit on one line.
    title += std::string(34, 'u');  // 75 characters
    std::string entry = ":" + title;
    const char* lines[] = {entry.c_str(), nullptr};
    print_box(80, lines);
    std::vector<std::string> out = printed();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(inner(out[1]), std::string(40, 't'));
    EXPECT_EQ(inner(out[2]), std::string(34, 'u'));

    std::string fits(74, 'f');
    entry = ":" + fits;
    // The pointer has to be taken anew, since assigning to entry may have moved its characters.
    const char* one[] = {entry.c_str(), nullptr};
    print_box(80, one);
    out = printed();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], "|  " + fits + "  |");
}

TEST_F(TextboxTest, NarrowAndTinyWidths) {
    const char* entry[] = {":Hi", "-", nullptr};
    print_box(20, entry);
    EXPECT_EQ(printed(), (std::vector<std::string>{"+" + std::string(18, '-') + "+", centred("Hi", 8, 8),
                                                   "+" + std::string(18, '-') + "+", "+" + std::string(18, '-') + "+"}));
    // No rules below 2; framed lines never narrower than one character of room.
    const char* body[] = {"\nab", nullptr};
    print_box(1, body);
    EXPECT_EQ(printed(), (std::vector<std::string>{"|  a  |", "|  b  |"}));
}

// A text_box body line of width W.
std::string row(const std::string& t, int W) { return "| " + t + std::string(W - 3 - t.size(), ' ') + "|"; }

TEST_F(TextboxTest, TextBoxWithTitleBar) {
    EXPECT_EQ(text_box(40, "Note", "first line\nsecond line that is long enough to be broken somewhere"), 0);
    std::vector<std::string> lines = printed();
    // m = (40 - 4) / 2 = 18: 16 dashes on the left, the rest on the right.
    std::vector<std::string> want = {
        "",
        "." + std::string(16, '-') + "[ Note ]" + std::string(14, '-') + ".",
        "|" + std::string(38, ' ') + "|",
        row("first line", 40),
        row("second line that is long enough to ", 40),  // the space stays on its line
        row("be broken somewhere", 40),
        "|" + std::string(38, '_') + "|",
        "",
    };
    // The room is W - 4 = 36. The second line breaks after "to ", which is 35 characters, because
    // "be" would need 37.
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(lines[i], want[i]) << i;
        if (!want[i].empty()) {
            EXPECT_EQ(lines[i].size(), 40u) << i;
        }
    }
}

TEST_F(TextboxTest, TitleBarShapes) {
    struct Case {
        int W;
        const char* title;
        std::string want;
    };
    // The dashes fill what the bracketed title leaves: 80 - 2 corners - 9 for "[ Title ]" = 69,
    // split 35 and 34. A null title is drawn as an empty one. At width 12 six characters fit and
    // no dashes remain.
    const Case cases[] = {
        {80, "Title", "." + std::string(35, '-') + "[ Title ]" + std::string(34, '-') + "."},
        {80, nullptr, "." + std::string(38, '-') + "[  ]" + std::string(36, '-') + "."},
        {12, "abcdefghij", ".[ abcdef ]."},  // cut to W - 6
    };
    for (const Case& c : cases) {
        text_box_title(c.W, c.title);
        std::vector<std::string> out = printed();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], c.want);
        EXPECT_EQ(out[0].size(), (size_t)c.W);
        EXPECT_EQ(out[1], "|" + std::string(c.W - 2, ' ') + "|");
    }
}

TEST_F(TextboxTest, TextBoxBreaksAtLineBreaksAndCutsLongWords) {
    text_box(12, "", "\r\n\nabcdefghijklmno\n\npq\trs tuv\r\nxy");
    std::vector<std::string> lines = printed();
    ASSERT_GE(lines.size(), 5u);
    // Skips the empty line, title bar and blank row at the top and the closing rule and empty line
    // at the bottom. The size check above keeps these iterators in range.
    std::vector<std::string> body(lines.begin() + 3, lines.end() - 2);
    // Runs of line breaks give no blank rows. With a room of 8 the fifteen letters split into 8
    // and 7. The tab is kept and counts as one character, so "tuv" would be the seventh to ninth
    // and moves down.
    EXPECT_EQ(body, (std::vector<std::string>{row("abcdefgh", 12), row("ijklmno", 12), row("pq\trs ", 12),
                                              row("tuv", 12), row("xy", 12)}));
    text_box(12, nullptr, nullptr);
    EXPECT_EQ(printed().size(), 5u);
}

}  // namespace
