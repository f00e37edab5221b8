// Writes the seed corpus of the prefab loader's fuzz target: the test flight scene (nodes, cameras,
// lights, timeline events and keyframes), a copy with nodes outside the tree and a copy without its
// animation section.

#include "src/scenario/tests/FlightScene.h"
#include "tools/qarwriter/QarWriter.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    mw::QarScene scene = flight::makeScene();
    std::string error;
    if (!mw::writeQarFile(scene, dir + "/flight.qar", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    mw::QarScene outside = scene;
    outside.nodes[flight::kRoot].childIndices = {flight::kHedge, flight::kShrub, flight::kDolly};
    if (!mw::writeQarFile(outside, dir + "/flight_outside.qar", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    scene.animations.reset();
    scene.timeline.resize(4);
    if (!mw::writeQarFile(scene, dir + "/flight_short.qar", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
