#pragma once

// The benchmark scene: a city crossing at dusk, generated procedurally and deterministically into a
// scene (mw::QarScene) that the writer turns into a ".qar" file.

#include "content/lib/TextureEncoding.h"
#include "src/loader/qar/QarScene.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mwContent {

// Which pipeline's file: the lit effects, the extra effects and the texture size differ.
enum class ScenePipeline { Simple, Medium, HighEnd };

struct SceneBuildOptions {
    ScenePipeline pipeline = ScenePipeline::Simple;
    std::string shaderDirectory; // content/shaders
    uint32_t textureSize = 128;  // material textures (square, a power of two, at least 4)
    uint32_t skyFaceSize = 128;  // sky cubemap faces
    uint32_t frameCount = 3300;  // timeline length at 60 frames per second
    TextureCompression compression = TextureCompression::Bc7;
    bool keepSourceImages = false; // fill SceneReport's source images
};

struct TextureQuality {
    std::string name;
    uint32_t format = 0; // MwFormat
    double psnr = 0.0;   // level 0 against its source, dB
    bool singleChannel = false;
};

struct SceneReport {
    std::vector<TextureQuality> textures;
    size_t renderObjects = 0;
    size_t pointLights = 0;
    size_t spotLights = 0;
    size_t directionalLights = 0;
    // With keepSourceImages: level 0 of every texture before encoding, by texture name ("duskSky/<face>"
    // for the sky's faces).
    std::map<std::string, Rgba8Image> colourSources;
    std::map<std::string, R8Image> singleSources;
};

// Timeline frames of the camera cut and of the field-of-view change of the second camera.
inline constexpr uint32_t kCameraCutFrame = 1920;
inline constexpr uint32_t kZoomFirstFrame = 2700;
inline constexpr uint32_t kZoomEndFrame = 3000; // exclusive

// Builds the "simple" scene. False with the reason in error when a shader does not compile or an
// effect does not match its routine's bindings (the messages name the effect and the binding).
bool buildSimpleScene(const SceneBuildOptions& options, mw::QarScene& scene, SceneReport& report,
                      std::string& error);

// Builds the "medium" scene: the same city, its surfaces lit through the light tiles and the shadow
// cascade, the light culler's compute effect, the post-processing effects and the debug interface's. The content tool gives it
// textures of kMediumTextureSize. False with the reason in error, as above.
inline constexpr uint32_t kMediumTextureSize = 256;
bool buildMediumScene(SceneBuildOptions options, mw::QarScene& scene, SceneReport& report, std::string& error);

// Builds the "highend" scene: the same city, its lit effects reading the 2048-light storage buffer, the
// light tiles and the three shadow cascades; the tree crowns alpha-tested in the opaque pass (FOLIAGE), the
// glass translucent over the blurred scene chain (TRANSLUCENT); the storage-buffer light culler, the
// translucent chain's blurs and the post-processing effects. The content tool gives it textures of
// kHighEndTextureSize. False with the reason in error, as above.
inline constexpr uint32_t kHighEndTextureSize = 512;
bool buildHighEndScene(SceneBuildOptions options, mw::QarScene& scene, SceneReport& report, std::string& error);

} // namespace mwContent
