#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/Callbacks.h"
#include "app/MainEntry.h"
#include "app/OutputNode.h"
#include "foundation/shell/Shell.h"
#include "foundation/shell/Window.h"
#include "gfx/MarrowGraphics.h"
#include "platform/metal/Foundation.h"
#include "support/TempFolder.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

// The shell in the engine foundation calls the application's entry and the graphics layer's window
// functions; both libraries come before it on this test's link line, so the test names them itself
// (an object with external linkage, so that the references are kept).
extern const void* const g_linkedByTheShell[];
const void* const g_linkedByTheShell[] = {
    reinterpret_cast<const void*>(&MainEntry),
    reinterpret_cast<const void*>(&mwCreateGLFWWindow),
    reinterpret_cast<const void*>(&mwCreateGLFWWindowFullscreen),
    reinterpret_cast<const void*>(&mwDestroyGLFWWindow),
    reinterpret_cast<const void*>(&mwGetGLFWWindow),
};

// The benchmark's presented image of one chosen frame, read back from the window layer and compared
// with the project's reference image of the pipeline, app/tests/data/screenshot_<pipeline>_160x90.png
// (simple, medium, highend). A change that breaks
// the rendering of the scene, the frame composition or the progress bar shows as a large difference. A
// missing reference, scene file or display fails the test.
//
// To make the reference anew (after an intended change of the picture), run from the repository root,
// as one command line:
//   MW_WRITE_SCREENSHOT_REFERENCE=1 xvfb-run -a -s "-screen 0 1920x1080x24 -noreset"
//       ctest --test-dir build -R Screenshot. --output-on-failure
// The test then writes the reference instead of comparing, and is reported as skipped.
//
// The README's pictures of the window (docs/window_<pipeline>_640x360.png) are the same presented image
// at 640x360. To make them anew, run from the repository root, as one command line:
//   MW_WRITE_README_PICTURES=1 xvfb-run -a -s "-screen 0 1920x1080x24 -noreset"
//       ctest --test-dir build -R Screenshot. --output-on-failure
// The tests then write build/app/window_<pipeline>_640x360.png instead of comparing with the reference,
// and check that each file reads back as the presented frame and shows the scene; copy them to docs/.
namespace {

const std::string kAssets = std::string(MW_TEST_BINARY_DIR) + "/../assets";

std::string referencePath(const std::string& pipeline) {
    return std::string(MW_TEST_SOURCE_DIR) + "/data/screenshot_" + pipeline + "_160x90.png";
}
std::string actualPath(const std::string& pipeline) {
    return std::string(MW_TEST_BINARY_DIR) + "/screenshot_" + pipeline + "_160x90_actual.png";
}
std::string readmePicturePath(const std::string& pipeline) {
    return std::string(MW_TEST_BINARY_DIR) + "/window_" + pipeline + "_640x360.png";
}

bool switchedOn(const char* variable) {
    const char* const value = std::getenv(variable);
    return value != nullptr && std::string(value) == "1";
}

// The 31st presented image: rendered frames 300 to 309, timeline frame 300 in the large view.
constexpr uint64_t kPresentIndex = 30;
// Mean absolute difference per colour channel (0 to 255) below which the images count as equal:
// room for rounding differences of another rasteriser build, far below what a missing object, a
// wrong light or a misplaced thumbnail gives.
constexpr double kMaxMeanAbsoluteError = 3.0;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

Image fromBgra(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t height) {
    Image image{static_cast<int>(width), static_cast<int>(height), std::vector<uint8_t>(bgra.size())};
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
        image.rgba[i + 0] = bgra[i + 2];
        image.rgba[i + 1] = bgra[i + 1];
        image.rgba[i + 2] = bgra[i + 0];
        image.rgba[i + 3] = 255;
    }
    return image;
}

bool writePng(const std::string& path, const Image& image) {
    return stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4) !=
           0;
}

bool readPng(const std::string& path, Image& image) {
    int channels = 0;
    stbi_uc* pixels = stbi_load(path.c_str(), &image.width, &image.height, &channels, 4);
    if (pixels == nullptr) {
        return false;
    }
    image.rgba.assign(pixels, pixels + static_cast<size_t>(image.width) * image.height * 4);
    stbi_image_free(pixels);
    return true;
}

// Over the red, green and blue channels.
double meanAbsoluteError(const Image& a, const Image& b) {
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = 0; i + 3 < a.rgba.size(); i += 4) {
        for (size_t c = 0; c < 3; ++c) {
            sum += std::abs(static_cast<int>(a.rgba[i + c]) - static_cast<int>(b.rgba[i + c]));
            ++count;
        }
    }
    return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// The presented image of the pipeline's run against its reference.
void presentedFrameMatchesTheReference(const std::string& pipeline, const std::string& sceneFile) {
    const std::string kReference = referencePath(pipeline);
    const std::string kActual = actualPath(pipeline);
    const bool readmePicture = switchedOn("MW_WRITE_README_PICTURES");
    const uint32_t kWidth = readmePicture ? 640 : 160;
    const uint32_t kHeight = readmePicture ? 360 : 90;
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display: run the tests under xvfb-run";
    ASSERT_TRUE(fs::exists(kAssets + "/" + sceneFile))
        << "the scene file is not built: " << kAssets << "/" << sceneFile;
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    const uint64_t validationBefore = mtl::validationMessageCount();

    std::vector<std::string> args = {"norvane-gpu",
                                     "-TestType",
                                     "Custom",
                                     "-AssetPath",
                                     kAssets,
                                     "-TextureCompression",
                                     "bc7",
                                     "-RenderPipeline",
                                     pipeline,
                                     "-WindowResolution",
                                     std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                     "-StoragePath",
                                     folder.path("store"),
                                     "-ProgressBar",
                                     "true"};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ASSERT_TRUE(marrowInit(static_cast<int>(args.size()), argv.data()));
    ASSERT_NE(g_outputNode, nullptr);

    g_outputNode->requestPresentedImage(kPresentIndex);
    int frames = 0;
    while (s_window->isRunning() && g_outputNode->getPresentCount() <= kPresentIndex && frames < 1000) {
        marrowRender(s_window);
        ++frames;
    }
    std::vector<uint8_t> bgra;
    uint32_t width = 0;
    uint32_t height = 0;
    const bool read = g_outputNode->readPresentedImage(bgra, width, height);
    s_window->forceQuit();
    marrowDeinit(s_window);
    fs::current_path(previous);

    ASSERT_TRUE(read) << "present " << kPresentIndex << " after " << frames << " frames";
    EXPECT_EQ(frames, static_cast<int>((kPresentIndex + 1) * 10))
        << "ten rendered frames per presented image";
    EXPECT_EQ(mtl::validationMessageCount(), validationBefore);
    ASSERT_EQ(width, kWidth);
    ASSERT_EQ(height, kHeight);
    const Image actual = fromBgra(bgra, width, height);
    if (readmePicture) {
        // The picture is checked as it is written: it reads back as the presented frame, and that frame
        // shows the scene rather than a cleared window.
        const std::string picture = readmePicturePath(pipeline);
        ASSERT_TRUE(writePng(picture, actual)) << picture;
        Image written;
        ASSERT_TRUE(readPng(picture, written)) << picture;
        EXPECT_EQ(written.width, actual.width);
        EXPECT_EQ(written.height, actual.height);
        EXPECT_TRUE(written.rgba == actual.rgba) << picture << " does not read back as the presented frame";
        std::set<uint32_t> colours;
        for (size_t i = 0; i + 3 < actual.rgba.size(); i += 4) {
            colours.insert(uint32_t(actual.rgba[i]) << 16 | uint32_t(actual.rgba[i + 1]) << 8 |
                           actual.rgba[i + 2]);
        }
        EXPECT_GT(colours.size(), 256u) << "the presented frame has only " << colours.size() << " colours";
        return;
    }
    ASSERT_TRUE(writePng(kActual, actual));

    if (switchedOn("MW_WRITE_SCREENSHOT_REFERENCE")) {
        fs::create_directories(fs::path(kReference).parent_path());
        ASSERT_TRUE(writePng(kReference, actual)) << kReference;
        GTEST_SKIP() << "wrote the reference " << kReference;
    }
    Image reference;
    ASSERT_TRUE(readPng(kReference, reference))
        << "no reference image " << kReference << "; make it with MW_WRITE_SCREENSHOT_REFERENCE=1";
    ASSERT_EQ(reference.width, actual.width);
    ASSERT_EQ(reference.height, actual.height);
    const double error = meanAbsoluteError(actual, reference);
    EXPECT_LT(error, kMaxMeanAbsoluteError) << "the presented image is in " << kActual;
    // The picture is more than a flat colour.
    double mean = 0.0;
    for (size_t i = 0; i < actual.rgba.size(); i += 4) {
        mean += actual.rgba[i + 1];
    }
    mean /= static_cast<double>(actual.rgba.size() / 4);
    double spread = 0.0;
    for (size_t i = 0; i < actual.rgba.size(); i += 4) {
        spread += std::abs(actual.rgba[i + 1] - mean);
    }
    EXPECT_GT(spread / static_cast<double>(actual.rgba.size() / 4), 4.0) << "a nearly uniform image";
}

} // namespace

TEST(Screenshot, PresentedFrameMatchesTheReference) {
    presentedFrameMatchesTheReference("simple", "simple_bc7.qar");
}

TEST(Screenshot, MediumPresentedFrameMatchesTheReference) {
    presentedFrameMatchesTheReference("medium", "medium_bc7.qar");
}

TEST(Screenshot, HighendPresentedFrameMatchesTheReference) {
    presentedFrameMatchesTheReference("highend", "high_bc7.qar");
}
