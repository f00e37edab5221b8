// Writes the seed corpus of the reader's fuzz target: small scenes made with the writer.
//   qar_fuzz_seeds <directory>

#include "support/QarFixture.h"
#include "tools/qarwriter/QarWriter.h"

#include <cstdio>
#include <string>

// Derives three variants from one complete fixture scene and writes all four. Since writeQarFile
// reads its result back, each seed is a file the reader accepts. The directory has to exist
// already.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];

    mw::QarScene full = mw::test::makeFixtureScene();

    mw::QarScene resourcesOnly = full;
    resourcesOnly.nodes.clear();
    // Completion derives this count only when it is 0. The old value would survive with no node
    // section to carry it.
    resourcesOnly.treeNodeCount = 0;
    resourcesOnly.cameras.clear();
    resourcesOnly.lights.clear();
    resourcesOnly.timeline.clear();
    resourcesOnly.animations.reset();

    mw::QarScene sceneOnly = full;
    sceneOnly.textures.clear();
    sceneOnly.cubemaps.clear();
    sceneOnly.shaders.clear();
    sceneOnly.materialDescriptors.clear();
    sceneOnly.uniformData.clear();
    sceneOnly.materials.clear();
    sceneOnly.materialExtras.clear();
    sceneOnly.samplers.clear();
    // The material table is now empty, so the nodes must not refer to it. Completion then clears
    // their mesh index as well.
    for (mw::QarNode& node : sceneOnly.nodes) {
        node.materialIndices.clear();
    }

    // The sun and the triangle node, which the timeline moves and hides, outside the scene graph.
    mw::QarScene outside = full;
    // Replacing the list is enough, because the writer derives childCount and blockSize from it.
    outside.nodes.back().childIndices = {0, 1, 4};

    const std::pair<const char*, const mw::QarScene*> seeds[] = {{"full.qar", &full},
                                                                 {"resources.qar", &resourcesOnly},
                                                                 {"scene.qar", &sceneOnly},
                                                                 {"outside.qar", &outside}};
    for (const auto& [name, scene] : seeds) {
        std::string error;
        if (!mw::writeQarFile(*scene, dir + "/" + name, &error)) {
            std::fprintf(stderr, "%s: %s\n", name, error.c_str());
            // Stops at the first failure; seeds written before it stay in the directory.
            return 1;
        }
    }
    return 0;
}
