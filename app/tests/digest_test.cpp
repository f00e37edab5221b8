/*
 * Tests the MD5 class, the digest of a scene file's header, the check of a file against a table of
 * digests, and the writing of such table entries. The layers build on each other: the header
 * digest is an MD5 over a fixed number of bytes, and the validator compares it with the entry for
 * the file's base name. Tests that need files create them in a TempDir, whose valid() must be
 * asserted first. patterned supplies contents whose first 264 bytes are the same at any greater
 * length, so several tests share one expected digest.
 */
#include "app/Digest.h"
#include "app/DigestFile.h"
#include "app/DigestTable.h"
#include "app/MD5.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed with the fixture.
class TempDir {
public:
    // mkdtemp writes the chosen name over the X characters, so it needs a modifiable buffer. If it
    // fails, path_ stays empty and valid() returns false.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "mw_digest_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    // The error_code overload reports file system errors without throwing, which a destructor must
    // not do. An empty path_ means no folder was made, so there is nothing to remove.
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) {
            fs::remove_all(path_, ignored);
        }
    }
    std::string file(const std::string& name, const std::string& bytes) const {
        const std::string path = (path_ / name).string();
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Only builds the path and creates nothing, so it also serves for missing files. An empty name
    // gives the folder itself.
    std::string path(const std::string& name) const { return (path_ / name).string(); }
    bool valid() const { return !path_.empty(); }

private:
    fs::path path_;
};

// Repeats the values 0 to 250. Since 251 is not a multiple of 64, neighbouring MD5 blocks differ,
// and a shorter result is a prefix of a longer one.
std::string patterned(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

// piece must not be 0, or the loop would not advance. The last piece may be shorter: 80 characters
// in pieces of 64 give 64 and 16. An empty text goes straight to finalize without an update.
std::string md5InPieces(const std::string& text, size_t piece) {
    MD5 digest;
    for (size_t at = 0; at < text.size(); at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        digest.update(text.data() + at, static_cast<unsigned>(n));
    }
    return digest.finalize().hexdigest();
}

} // namespace

TEST(MD5, KnownDigestsWholeAndInPieces) {
    struct Case {
        // A std::string carries its length, which the row of 264 zero bytes needs; a C string
        // would end at the first of them.
        std::string text;
        const char* hex;
    };
    // MD5 adds one marker byte and an 8-byte length. 55 characters therefore just fill a block, 55
    // + 1 + 8 = 64, while 56 spill into a second one.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Lengths around the 56-byte padding boundary and the 64-byte block.
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
        {std::string(264, '\0'), "8e19213e1156d922d41679729f7ba8ad"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.text.size()));
        EXPECT_EQ(md5(c.text), c.hex);
        // Size 1 fills the block buffer byte by byte, 7 straddles block ends, 64 matches the block
        // and 100 spans more than one.
        for (const size_t piece : {1, 7, 64, 100}) {
            EXPECT_EQ(md5InPieces(c.text, piece), c.hex) << "pieces of " << piece;
        }
    }
}

// hexdigest is empty until finalize has run. After that the digest is fixed: a second finalize and
// a later update leave the value for "abc" as it was.
TEST(MD5, DigestOnlyAfterFinalizeAndFinalizeOnce) {
    MD5 digest;
    digest.update("abc", 3);
    EXPECT_EQ(digest.hexdigest(), "");
    digest.finalize();
    digest.finalize();
    digest.update("more", 4);
    EXPECT_EQ(digest.hexdigest(), "900150983cd24fb0d6963f7d28e17f72");
    std::ostringstream out;
    out << digest;
    EXPECT_EQ(out.str(), "900150983cd24fb0d6963f7d28e17f72");
}

// A file shorter than 264 bytes is digested as if zeros followed it, so an empty file gives the
// MD5 of 264 zero bytes. The "exact" and "long" files share their first 264 bytes and therefore
// their digest.
TEST(SceneDigest, HeaderDigestCoversFirst264BytesZeroPadded) {
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    struct Case {
        const char* name;
        std::string bytes;
        const char* hex;
    };
    const Case cases[] = {
        {"empty", "", "8e19213e1156d922d41679729f7ba8ad"},
        {"short", std::string(100, 'x'), "d7e5f4784d233128847fe15a845ad1c2"},
        {"exact", patterned(264), "fb51e53762e9e3661a487c7c793988b3"},
        {"long", patterned(1000), "fb51e53762e9e3661a487c7c793988b3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sceneDigest::headerDigest(dir.file(c.name, c.bytes)), c.hex) << c.name;
    }
    // An empty string is the failure result, which callers must tell apart from a digest.
    EXPECT_EQ(sceneDigest::headerDigest(dir.path("missing.qar")), "");
    EXPECT_EQ(sceneDigest::headerDigest(dir.path("")), "") << "a folder is not a scene file";
}

// The name starts after the last separator of either kind, so with mixed separators the later one
// decides. A path ending in a separator has an empty name.
TEST(SceneDigest, BaseNameAfterLastSlashOrBackslash) {
    const std::pair<const char*, const char*> cases[] = {
        {"high_bc7.qar", "high_bc7.qar"},
        {"/any/where/high_bc7.qar", "high_bc7.qar"},
        {"C:\\any\\where\\high_bc7.qar", "high_bc7.qar"},
        {"mixed\\dir/sub\\high_bc7.qar", "high_bc7.qar"},
        {"back\\slash/high_bc7.qar", "high_bc7.qar"},
        {"folder/", ""},
        {"", ""},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(sceneDigest::baseName(path), name) << path;
    }
}

// The lookup uses only the base name, and the comparison only the first 264 bytes. Both a listed
// name and a matching header are needed.
TEST(AssetFileValidator, ChecksTheFileHeaderAgainstItsNameInTheTable) {
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    const std::string shipped = patterned(1000);
    // The first digest is that of the shipped content, the second that of 264 zero bytes, which an
    // empty file yields after padding. The third is empty and must match nothing.
    const DigestTable table = {
        {"high_bc7.qar", "fb51e53762e9e3661a487c7c793988b3"},
        {"medium_bc7.qar", "8e19213e1156d922d41679729f7ba8ad"},
        {"simple_bc7.qar", ""},
    };
    std::string tail = shipped;
    tail[999] = 'x'; // beyond the header: still the shipped file as far as the check goes
    std::string header = shipped;
    // Index 263 is the last byte the header digest covers, so this change has to be noticed.
    header[263] = 'x';

    // Each case gets a folder of its own; a null content means the file is not created.
    struct Case {
        const char* what;
        const char* relativePath;
        const std::string* content;
        bool expected;
    };
    const std::string empty;
    // The last row guards against comparing two empty strings: a missing file has an empty header
    // digest, which would equal the table's empty entry.
    const Case cases[] = {
        {"shipped file", "high_bc7.qar", &shipped, true},
        {"in another folder", "any/where/high_bc7.qar", &shipped, true},
        // On this platform a backslash is part of the file name; only what follows it counts.
        {"after a backslash", "any\\high_bc7.qar", &shipped, true},
        {"change after the header", "high_bc7.qar", &tail, true},
        {"change inside the header", "high_bc7.qar", &header, false},
        {"name not in the table", "high_astc.qar", &shipped, false},
        {"listed name, other file", "medium_bc7.qar", &shipped, false},
        {"short file padded with zeros", "medium_bc7.qar", &empty, true},
        {"missing file with a listed name", "high_bc7.qar", nullptr, false},
        {"empty expected digest", "simple_bc7.qar", &shipped, false},
        {"missing file with an empty expected digest", "simple_bc7.qar", nullptr, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A numbered folder for each case keeps a file left by an earlier one from standing in for
        // a file that should be missing, since several rows use the same name.
        const fs::path path = fs::path(dir.path("case" + std::to_string(index++))) / c.relativePath;
        fs::create_directories(path.parent_path());
        if (c.content != nullptr) {
            std::ofstream(path, std::ios::binary) << *c.content;
        }
        EXPECT_EQ(AssetFileValidator::isFileChecksumCorrect(path.string(), table), c.expected) << c.what;
    }
}

// Checks whatever table was built in, so the loop also passes when there are no entries. Names may
// be absent but not unknown, and each digest must be 32 lowercase hex digits.
TEST(AssetFileValidator, ShippedTableHoldsOnlySceneNamesWithDistinctDigests) {
    const std::set<std::string> names = {"high_astc.qar",   "high_bc7.qar",   "high_etc2.qar",
                                         "medium_astc.qar", "medium_bc7.qar", "medium_etc2.qar",
                                         "simple_astc.qar", "simple_bc7.qar", "simple_etc2.qar"};
    std::set<std::string> digests;
    for (const auto& [name, digest] : md5HashesForFiles()) {
        EXPECT_TRUE(names.count(name)) << name;
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_EQ(digest.size(), 32u) << name;
        // insert reports false for a value already in the set, which would mean two scenes share a
        // header digest.
        EXPECT_TRUE(digests.insert(digest).second) << name << " repeats a digest";
    }
    // Without shipped files the table is empty, and the check rejects everything.
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    // This name is not among the nine allowed ones, so the check must reject it whatever the table
    // holds.
    const std::string fake = dir.file("not_a_scene.qar", "x");
    EXPECT_FALSE(AssetFileValidator::isFileChecksumCorrect(fake));
}

// The output is a run of C++ initializer rows, one line for each file in the order given, with the
// base name in place of the full path.
TEST(SceneDigest, TableEntriesForGeneratedSource) {
    TempDir dir;
    ASSERT_TRUE(dir.valid());
    const std::string high = dir.file("high_bc7.qar", patterned(1000));
    const std::string medium = dir.file("medium_bc7.qar", "");
    const std::string out = dir.path("SceneFileDigests.inc");

    // Asserted because the file is read back next.
    ASSERT_TRUE(sceneDigest::writeDigestTableEntries(out, {high, medium}));
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "{\"high_bc7.qar\", \"fb51e53762e9e3661a487c7c793988b3\"},\n"
                          "{\"medium_bc7.qar\", \"8e19213e1156d922d41679729f7ba8ad\"},\n");

    // A scene file the build did not write is an error, not a silently missing entry.
    EXPECT_FALSE(sceneDigest::writeDigestTableEntries(dir.path("other.inc"), {high, dir.path("gone.qar")}));
    EXPECT_FALSE(fs::exists(dir.path("other.inc")));

    // Names are written as valid string literals whatever they hold.
    std::string entries;
    // The quote in the file name must come out as a backslash and a quote, or it would end the
    // string literal early in the generated source.
    ASSERT_TRUE(sceneDigest::digestTableEntries({dir.file("q\"uote.qar", "")}, entries));
    EXPECT_EQ(entries, "{\"q\\\"uote.qar\", \"8e19213e1156d922d41679729f7ba8ad\"},\n");
}
