/*
 * Computes the header digest that identifies a scene file and writes the digests of a list of
 * files as C++ initialiser lines. The run-time check and the table generator share headerDigest
 * and baseName, so both derive keys and digests in the same way.
 */
#include "app/DigestFile.h"

#include "app/MD5.h"
#include "foundation/RegularFile.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace sceneDigest {

namespace {

// A C++ string literal holding text.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Writes three octal digits each time, because an octal escape ends after three and
            // cannot absorb a digit that follows it. Byte 0xE9 becomes \351.
            static const char digits[] = "01234567";
            out += '\\';
            out += digits[(byte >> 6) & 7];
            out += digits[(byte >> 3) & 7];
            out += digits[byte & 7];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

std::string headerDigest(const std::string& path) {
    FILE* file = mwCommon::openRegularFileForReading(path.c_str(), "rb");
    if (file == nullptr) {
        return "";
    }
    // The zero fill serves as padding: a short read leaves the rest at zero and the full 264 bytes
    // are hashed. An empty file therefore has a digest too, not "".
    char header[kHeaderBytes] = {};
    std::fread(header, 1, kHeaderBytes, file);
    // A read error (a folder, for one) is not a short file.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        return "";
    }
    MD5 digest;
    digest.update(header, static_cast<unsigned>(kHeaderBytes));
    return digest.finalize().hexdigest();
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    // A path ending in a separator gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool digestTableEntries(const std::vector<std::string>& paths, std::string& entries) {
    entries.clear();
    for (const std::string& path : paths) {
        const std::string digest = headerDigest(path);
        if (digest.empty()) {
            return false;
        }
        entries += "{" + quoted(baseName(path)) + ", " + quoted(digest) + "},\n";
    }
    return true;
}

bool writeDigestTableEntries(const std::string& outPath, const std::vector<std::string>& paths) {
    std::string entries;
    if (!digestTableEntries(paths, entries)) {
        return false;
    }
    {
        // The inner scope closes this reader before the same path is opened for truncation.
        std::ifstream existing(outPath, std::ios::binary);
        if (existing.is_open()) {
            const std::string current((std::istreambuf_iterator<char>(existing)),
                                      std::istreambuf_iterator<char>());
            if (current == entries) {
                return true;
            }
        }
    }
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    out << entries;
    // Closing flushes the buffered text, so a write error that shows up only then is still seen by
    // fail().
    out.close();
    return !out.fail();
}

} // namespace sceneDigest
