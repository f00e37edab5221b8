// mw-scene-digests <out.inc> <scene file>...: the digest table entries of the scene files the
// build ships, for app/DigestTable.cpp.

#include "app/DigestFile.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <output .inc> <scene file>...\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> files(argv + 2, argv + argc);
    if (!sceneDigest::writeDigestTableEntries(argv[1], files)) {
        std::fprintf(stderr, "mw-scene-digests: cannot write %s from the scene files\n", argv[1]);
        return 1;
    }
    return 0;
}
