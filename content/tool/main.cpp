// mw-content: generates the benchmark's scene files.
//
//   mw-content --shaders <content/shaders> --out <assets/simple_bc7.qar> [--pipeline simple|medium|highend]
//              [--compression bc7|astc|etc2]
//
// Compiles the shader library, checks every effect against the bindings its routine writes,
// encodes the procedural textures (printing their PSNR against the source images) and writes the
// scene file. For the simple scene in BC7 it also writes, next to the scene file, the engine's data
// files, the colour gradient ("colorGradient.data") and the BRDF table ("brdfLut.data"), and the
// scene's package form ("<name>.pkg" with its manifest "pkg.manifest"); every other run writes only
// its scene file. The output depends only on the sources: two runs give the same bytes.

#include "content/lib/EngineData.h"
#include "content/lib/SceneBuilder.h"
#include "content/lib/ScenePackage.h"
#include "tools/qarwriter/QarWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string shaders, out, word = "bc7", pipeline = "simple";
    bool known = argc % 2 == 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--shaders") == 0) {
            shaders = argv[i + 1];
        } else if (std::strcmp(argv[i], "--out") == 0) {
            out = argv[i + 1];
        } else if (std::strcmp(argv[i], "--compression") == 0) {
            word = argv[i + 1];
        } else if (std::strcmp(argv[i], "--pipeline") == 0) {
            pipeline = argv[i + 1];
        } else {
            known = false;
        }
    }
    mwContent::SceneBuildOptions options;
    if (shaders.empty() || out.empty() || !known || (pipeline != "simple" && pipeline != "medium" && pipeline != "highend") ||
        !mwContent::compressionFromWord(word, options.compression)) {
        std::fprintf(stderr,
                     "usage: %s --shaders <shader folder> --out <scene file> [--pipeline simple|medium|highend] "
                     "[--compression bc7|astc|etc2]\n",
                     argv[0]);
        return 2;
    }
    const bool medium = pipeline == "medium";
    const bool highEnd = pipeline == "highend";
    // Only the simple BC7 run writes the engine's data files (the same for every scene) and the scene's
    // package form.
    const bool desktop = options.compression == mwContent::TextureCompression::Bc7 && !medium && !highEnd;
    const auto begin = std::chrono::steady_clock::now();

    options.shaderDirectory = shaders;
    mw::QarScene scene;
    mwContent::SceneReport report;
    std::string error;
    if (medium) {
        options.textureSize = mwContent::kMediumTextureSize;
    }
    if (highEnd) {
        options.textureSize = mwContent::kHighEndTextureSize;
    }
    const bool built = highEnd ? mwContent::buildHighEndScene(options, scene, report, error)
                       : medium ? mwContent::buildMediumScene(options, scene, report, error)
                                : mwContent::buildSimpleScene(options, scene, report, error);
    if (!built) {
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
    if (desktop && !mwContent::writeScenePackageFiles(scene, out, error)) {
        std::fprintf(stderr, "mw-content: %s\n", error.c_str());
        return 1;
    }
    const std::string dataDirectory = outPath.has_parent_path() ? outPath.parent_path().string() : ".";
    if (desktop && !mwContent::writeEngineDataFiles(dataDirectory, error)) {
        std::fprintf(stderr, "mw-content: %s\n", error.c_str());
        return 1;
    }

    // Worst PSNR of the colour textures and of the single-channel maps.
    double worstColour = 99.0, worstSingle = 99.0;
    for (const auto& t : report.textures) {
        std::printf("  %-28s format %2u  PSNR %6.2f dB\n", t.name.c_str(), t.format, t.psnr);
        double& worst = t.singleChannel ? worstSingle : worstColour;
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
    static const char* const kFamilies[3][2] = {{"BC7", "BC4"}, {"ASTC", "ASTC single-channel"}, {"ETC2", "R11 EAC"}};
    const auto& family = kFamilies[static_cast<int>(options.compression)];
    std::printf("mw-content: worst PSNR %s %.2f dB, %s %.2f dB; %.2f s\n", family[0], worstColour, family[1],
                worstSingle, seconds);
    return 0;
}
