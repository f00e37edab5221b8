/*
 * Fixes the exact text that dumpJson writes and the values that the typed readers return. The
 * writer tests compare whole strings, so spacing, key order, number form and escapes all count.
 * One test sends a value through dumpJson and parseJson and expects it back unchanged. The last
 * one gives the readers broken text, wrong kinds and missing members, which must yield a
 * discarded, null or neutral result instead of an exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/Json.h"

using mwCommon::Json;

namespace {

struct DumpCase {
    const char* what;
    Json value;
    const char* text;
};

} // namespace

TEST(JsonWriter, CompactTextOfEveryKind) {
    const double inf = std::numeric_limits<double>::infinity();
    // Doubles are written with up to 17 significant digits, so the float 0.98f shows its true
    // value 0.98000001907348633. Infinity and NaN have no JSON form and become null. Keys sort by
    // byte, which puts '9' (0x39) before 'B' (0x42) and 'a' (0x61).
    const DumpCase cases[] = {
        {"null", Json(), "null"},
        {"bools", Json::array({true, false}), "[true, false]"},
        {"int stays an integer", Json(2), "2"},
        {"negative int", Json(-2147483647 - 1), "-2147483648"},
        {"whole double has no fraction", Json(2.0), "2"},
        {"float widened to double", Json(0.98f), "0.98000001907348633"},
        {"double with 17 digits", Json(0.1), "0.10000000000000001"},
        {"large double", Json(16666667.0), "16666667"},
        {"exponent form", Json(1e300), "1.0000000000000001e+300"},
        {"infinity", Json(inf), "null"},
        {"nan", Json(std::nan("")), "null"},
        {"empty array", Json::array(), "[]"},
        {"empty object", Json::object(), "{}"},
        {"nested", Json::array({Json::array(), Json::object(), 1}), "[[], {}, 1]"},
        {"keys in byte order", Json{{"range", 0.98f}, {"name", "x"}, {"color", {2, 1, 0}}},
         "{\"color\": [2, 1, 0], \"name\": \"x\", \"range\": 0.98000001907348633}"},
        {"upper case sorts first", Json{{"b", 1}, {"B", 2}, {"95Percentile", 3}, {"a", 4}},
         "{\"95Percentile\": 3, \"B\": 2, \"a\": 4, \"b\": 1}"},
        {"unsigned", Json(uint64_t{7}), "7"},
        {"beyond int range keeps its digits", Json(uint64_t{5000000000}), "5000000000"},
    };
    for (const DumpCase& c : cases) {
        EXPECT_EQ(mwCommon::dumpJson(c.value), c.text) << c.what;
    }
}

TEST(JsonWriter, StringEscapes) {
    const struct {
        // A std::string with an explicit length can carry a NUL in the middle, which a plain
        // literal would end at.
        std::string raw;
        const char* text;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x7f", "\"\x7f\""},
        {"slash/ stays", "\"slash/ stays\""},
        {"\xC3\xA4 \xE2\x82\xAC", "\"\xC3\xA4 \xE2\x82\xAC\""}, // other UTF-8 is copied
        {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
        {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""}, // 4 bytes, up to U+10FFFF
        {"\xEF\xBF\xBD\xED\x9F\xBF", "\"\xEF\xBF\xBD\xED\x9F\xBF\""},                  // U+FFFD, U+D7FF
    };
    // Control characters without a short escape become four lower-case hex digits, while 0x7F is
    // copied. U+2028 and U+2029 are escaped although they are well-formed UTF-8.
    for (const auto& c : cases) {
        EXPECT_EQ(mwCommon::dumpJson(Json(c.raw)), c.text) << c.text;
    }
    // Ill-formed UTF-8: each maximal ill-formed part becomes one U+FFFD (here "?" stands for it).
    const struct {
        // E2 80 is the valid start of a longer sequence, so it is replaced as one part. In E0 80
        // AF the 80 may not follow E0, so no two bytes belong together and all three are replaced
        // separately.
        std::string raw;
        const char* text;
    } invalid[] = {
        {"\xE2\x80", "?"},                  // a cut sequence
        {"\xE2\x82x", "?x"},                // cut before another character
        {"a\x80" "b", "a?b"},                // a lone continuation byte
        {"\xC0\xAF", "??"},                 // an overlong form: C0 is never a lead byte
        {"\xE0\x80\xAF", "???"},             // overlong three-byte form
        {"\xED\xA0\x80", "???"},             // a surrogate
        {"\xF4\x90\x80\x80", "????"},        // past U+10FFFF
        {"\xF5\xFF\xFE", "???"},             // bytes that never occur
        {"\xF0\x9F\x98", "?"},               // a cut four-byte sequence
        {"\xF0\x9F\x98\xC3\xA9", "?\xC3\xA9"}, // cut, then a good one
    };
    for (const auto& c : invalid) {
        std::string expected = "\"";
        for (const char* p = c.text; *p != 0; ++p) {
            // Each "?" expands to the three bytes of U+FFFD, so "a?b" becomes a, EF BF BD, b. This
            // works because no raw string above contains a real question mark.
            expected += *p == '?' ? std::string("\xEF\xBF\xBD") : std::string(1, *p);
        }
        expected += "\"";
        const std::string text = mwCommon::dumpJson(Json(c.raw));
        EXPECT_EQ(text, expected) << c.text;
        // A strict reader takes it.
        EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << c.text;
    }
    // Keys are escaped like values.
    EXPECT_EQ(mwCommon::dumpJson(Json{{"a\"b", 1}}), "{\"a\\\"b\": 1}");
}

TEST(JsonWriter, TextParsesBackToTheSameValue) {
    // Mixes short, numeric and U+2028 escapes with both number kinds, null and empty containers,
    // so a loss in either direction shows up as a difference.
    const Json value = {{"text", "q\"\\\n\x01\xE2\x80\xA8"},
                        {"list", {1, 2.5, -3, true, nullptr}},
                        {"deep", {{"x", Json::object()}, {"y", Json::array()}}}};
    const Json back = mwCommon::parseJson(mwCommon::dumpJson(value));
    ASSERT_FALSE(back.is_discarded());
    EXPECT_EQ(back, value);
}

TEST(JsonReader, ParseFailureAndTypedReadsNeverThrow) {
    // Complete JSON followed by more text counts as a failure too, just like empty or cut input.
    for (const char* bad : {"", "{", "{\"a\": }", "[1, 2", "nope", "{\"a\": 1} trailing"}) {
        EXPECT_TRUE(mwCommon::parseJson(bad).is_discarded()) << bad;
    }

    const Json doc = mwCommon::parseJson(
        R"({"i": 20, "f": 20.9, "neg": -20.9, "big": 1e20, "s": "x", "b": true, "a": [1, "two"], "u": 4294967296})");
    ASSERT_FALSE(doc.is_discarded());
    // Without the written return type the lambda would hand back a copy of the member.
    const auto& m = [&](const char* key) -> const Json& { return mwCommon::jsonMember(doc, key); };

    EXPECT_EQ(mwCommon::jsonInt(m("i")), 20);
    EXPECT_EQ(mwCommon::jsonInt(m("f")), 20);
    // The fraction is cut towards zero; rounding down would give -21.
    EXPECT_EQ(mwCommon::jsonInt(m("neg")), -20);
    EXPECT_EQ(mwCommon::jsonInt(m("big")), std::numeric_limits<int>::max());
    // 4294967296 is 2^32, whose low 32 bits are all zero. A plain narrowing would give 0, so the
    // result shows that large values are clamped.
    EXPECT_EQ(mwCommon::jsonInt(m("u")), std::numeric_limits<int>::max());
    EXPECT_EQ(mwCommon::jsonInt(m("s")), 0);
    // No conversion between kinds: true does not read as 1 here, and 20 does not read as true
    // below.
    EXPECT_EQ(mwCommon::jsonInt(m("b")), 0);
    EXPECT_DOUBLE_EQ(mwCommon::jsonNumber(m("f")), 20.9);
    EXPECT_DOUBLE_EQ(mwCommon::jsonNumber(m("i")), 20.0);
    EXPECT_DOUBLE_EQ(mwCommon::jsonNumber(m("s")), 0.0);
    EXPECT_TRUE(mwCommon::jsonBool(m("b")));
    EXPECT_FALSE(mwCommon::jsonBool(m("i")));
    EXPECT_EQ(mwCommon::jsonString(m("s")), "x");
    EXPECT_EQ(mwCommon::jsonString(m("i")), "");

    // Missing members and elements, and members of non-objects, are null.
    EXPECT_TRUE(m("missing").is_null());
    EXPECT_TRUE(mwCommon::jsonMember(m("a"), "x").is_null());
    EXPECT_EQ(mwCommon::jsonInt(mwCommon::jsonElement(m("a"), 0)), 1);
    EXPECT_EQ(mwCommon::jsonString(mwCommon::jsonElement(m("a"), 1)), "two");
    // The array has two elements, so index 2 is the first one past its end.
    EXPECT_TRUE(mwCommon::jsonElement(m("a"), 2).is_null());
    // Indexing a string gives null, not its first character.
    EXPECT_TRUE(mwCommon::jsonElement(m("s"), 0).is_null());
    // A missing key reads as 0, never as -1.
    EXPECT_EQ(mwCommon::jsonInt(m("missing")), 0);
}
