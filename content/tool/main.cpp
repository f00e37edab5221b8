// mw-content: generates the benchmark's scene files.
//
//   mw-content --shaders <content/shaders> --out <assets/simple_bc7.qar> [--pipeline simple|medium]
//
// Compiles the shader library, checks every effect against the bindings its routine writes,
// encodes the procedural textures (printing their PSNR against the source images) and writes the
// scene file. For the simple scene it also writes, next to the scene file, the engine's data files, the colour gradient
// ("colorGradient.data") and the BRDF table ("brdfLut.data"). The output depends only on the sources:
// two runs give the same bytes.

#include "content/lib/EngineData.h"
#include "content/lib/SceneBuilder.h"
#include "tools/qarwriter/QarWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string shaders, out, pipeline = "simple";
    bool known = argc % 2 == 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--shaders") == 0) {
            shaders = argv[i + 1];
        } else if (std::strcmp(argv[i], "--out") == 0) {
            out = argv[i + 1];
        } else if (std::strcmp(argv[i], "--pipeline") == 0) {
            pipeline = argv[i + 1];
        } else {
            known = false;
        }
    }
    if (shaders.empty() || out.empty() || !known || (pipeline != "simple" && pipeline != "medium")) {
        std::fprintf(stderr, "usage: %s --shaders <shader folder> --out <scene file> [--pipeline simple|medium]\n",
                     argv[0]);
        return 2;
    }
    const auto begin = std::chrono::steady_clock::now();

    mwContent::SceneBuildOptions options;
    options.shaderDirectory = shaders;
    mw::QarScene scene;
    mwContent::SceneReport report;
    std::string error;
    const bool medium = pipeline == "medium";
    if (medium) {
        options.textureSize = mwContent::kMediumTextureSize;
    }
    if (!(medium ? mwContent::buildMediumScene(options, scene, report, error)
                 : mwContent::buildSimpleScene(options, scene, report, error))) {
        std::fprintf(stderr, "mw-content: %s\n", error.c_str());
        return 1;
    }
    std::error_code ec;
    const std::filesystem::path outPath(out);
    if (outPath.has_parent_path()) {
        std::filesystem::create_directories(outPath.parent_path(), ec);
    }
    // Write next to the target and rename, so a failed run leaves no partial file behind.
    const std::string temporary = out + ".tmp";
    if (!mw::writeQarFile(scene, temporary, &error)) {
        std::fprintf(stderr, "mw-content: cannot write %s: %s\n", temporary.c_str(), error.c_str());
        std::filesystem::remove(temporary, ec);
        return 1;
    }
    std::filesystem::rename(temporary, out, ec);
    if (ec) {
        std::fprintf(stderr, "mw-content: cannot rename %s: %s\n", temporary.c_str(), ec.message().c_str());
        return 1;
    }
    const std::string dataDirectory = outPath.has_parent_path() ? outPath.parent_path().string() : ".";
    // The engine's data files are the same for every scene; the simple scene's run writes them.
    if (!medium && !mwContent::writeEngineDataFiles(dataDirectory, error)) {
        std::fprintf(stderr, "mw-content: %s\n", error.c_str());
        return 1;
    }

    double worstBc7 = 99.0, worstBc4 = 99.0;
    for (const auto& t : report.textures) {
        std::printf("  %-28s format %2u  PSNR %6.2f dB\n", t.name.c_str(), t.format, t.psnr);
        double& worst = t.format == 88 ? worstBc4 : worstBc7;
        worst = std::min(worst, t.psnr);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("mw-content: %s: %llu bytes, %zu nodes (%zu drawn), %zu meshes, %zu textures, %zu effects, "
                "%zu materials, lights %zu directional / %zu point / %zu spot, %d timeline frames\n",
                out.c_str(), static_cast<unsigned long long>(std::filesystem::file_size(out, ec)),
                scene.nodes.size(), report.renderObjects, scene.meshes.size(),
                scene.textures.size() + scene.cubemaps.size(), scene.materialDescriptors.size(),
                scene.materials.size(), report.directionalLights, report.pointLights, report.spotLights,
                scene.animations ? scene.animations->head.frameCount : 0);
    std::printf("mw-content: worst PSNR BC7 %.2f dB, BC4 %.2f dB; %.2f s\n", worstBc7, worstBc4, seconds);
    return 0;
}
