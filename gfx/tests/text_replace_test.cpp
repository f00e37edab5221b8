// The text replacement of the graphics layer, by a table of hand-worked cases.

#include "gfx/RenderNode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextReplace, EveryOccurrenceLeftToRightResumingAfterTheInsertedText) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    };
    const Case cases[] = {
        {"texture2d<PIXELFORMAT> PIXELFORMAT4", "PIXELFORMAT", "float", "texture2d<float> float4"},
        {"PIXELFORMAT", "PIXELFORMAT", "uint", "uint"},
        {"no marker here", "PIXELFORMAT", "int", "no marker here"},
        {"aaa", "a", "aa", "aaaaaa"},      // the inserted text is not scanned again
        {"aaaa", "aa", "b", "bb"},         // occurrences do not overlap
        {"abcabc", "abc", "", ""},         // replaced by nothing
        {"x-y-z", "-", "--", "x--y--z"},   // growing text
        {"abc", "", "zz", "abc"},          // an empty pattern changes nothing
        {"", "a", "b", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        mwGfx::replace(text, c.from, c.to);
        EXPECT_EQ(text, c.expected) << "\"" << c.text << "\", \"" << c.from << "\" -> \"" << c.to << "\"";
    }
}

} // namespace
