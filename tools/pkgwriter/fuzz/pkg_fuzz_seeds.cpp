// Writes the seed corpus of the package reader's fuzz target: small packages made with the writer.
//   pkg_fuzz_seeds <directory>

#include "support/QarFixture.h"
#include "tools/pkgwriter/PackageWriter.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each data byte is its index times 13, cut to eight bits: 0, 13, 26 and so on, with index 20
// giving 260 and so the byte 4. Nothing random goes in, so the same seeds come out on each run.
mw::PackageResource bytesResource(int32_t id, uint16_t type, const char* name, size_t size,
                                  std::vector<NorvaneEngine::Loader::PackageDependencyPair> pairs,
                                  bool inDirectory) {
    mw::PackageResource r;
    r.id = id;
    r.type = type;
    r.name = name;
    r.data.resize(size);
    for (size_t i = 0; i < size; ++i) {
        r.data[i] = static_cast<uint8_t>(i * 13);
    }
    r.dependencies = std::move(pairs);
    r.dependenciesInDirectory = inDirectory;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::string error;

    // The fixture scene as a package: textures, cubemaps, shaders and the scene resource.
    std::vector<mw::PackageResource> scene;
    if (!mw::scenePackageResources(mw::test::makeFixtureScene(), "fixture", scene, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // In pairs.pkg each pair is a data offset and an id. Resource 2 names id 3, which comes after
    // it in the list, and resource 3 keeps its pair in the local header alone. The empty list
    // gives just the header and the end record.
    const std::vector<std::pair<const char*, std::vector<mw::PackageResource>>> seeds = {
        {"scene.pkg", scene},
        {"pairs.pkg",
         {bytesResource(1, 4, "a", 16, {}, true), bytesResource(2, 25, "b", 40, {{0, 1}, {16, 3}}, true),
          bytesResource(3, 4, "c", 24, {{8, 1}}, false)}},
        {"empty.pkg", {}},
    };
    for (const auto& [name, resources] : seeds) {
        std::vector<uint8_t> bytes;
        // The file is written only after the package was built; the first failure ends the program
        // and leaves the earlier seeds in place.
        if (!mw::writePackage(resources, bytes, &error) ||
            !mw::writeBytesFile(bytes, dir + "/" + name, &error)) {
            std::fprintf(stderr, "%s: %s\n", name, error.c_str());
            return 1;
        }
    }
    return 0;
}
