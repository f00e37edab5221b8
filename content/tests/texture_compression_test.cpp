// The ASTC and ETC2 scene files the build shipped (simple, medium and high): every texture's level 0, decoded by a decoder
// that is not the encoder's (the astc-encoder library's decompressor for ASTC, the test's own
// decoder for ETC2 and EAC), stays within a PSNR bound of the image it was made from.

#include "content/lib/SceneBuilder.h"
#include "support/EtcDecoder.h"
#include "src/loader/qar/QarReader.h"

#include <astcenc.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Bounds of level 0 against its source, dB.
constexpr double kAstcColourBound = 32.0;
constexpr double kAstcSingleBound = 36.0;
constexpr double kEtc2ColourBound = 21.0;
constexpr double kEacSingleBound = 38.0;

double psnrOf(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    }
    return sum == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

std::vector<uint8_t> widen(const mwContent::R8Image& image) {
    std::vector<uint8_t> out;
    for (uint8_t v : image.texels) {
        out.insert(out.end(), {v, v, v, 255});
    }
    return out;
}

// The images a pipeline's textures were made from, by texture name.
const mwContent::SceneReport& sources(mwContent::ScenePipeline pipeline) {
    static std::unique_ptr<mwContent::SceneReport> reports[3];
    std::unique_ptr<mwContent::SceneReport>& report = reports[static_cast<int>(pipeline)];
    if (!report) {
        report = std::make_unique<mwContent::SceneReport>();
        mwContent::SceneBuildOptions options;
        options.shaderDirectory = MW_CONTENT_SHADER_DIR;
        options.keepSourceImages = true;
        mw::QarScene scene;
        std::string error;
        switch (pipeline) {
        case mwContent::ScenePipeline::Medium:
            options.textureSize = mwContent::kMediumTextureSize;
            EXPECT_TRUE(mwContent::buildMediumScene(options, scene, *report, error)) << error;
            break;
        case mwContent::ScenePipeline::HighEnd:
            options.textureSize = mwContent::kHighEndTextureSize;
            EXPECT_TRUE(mwContent::buildHighEndScene(options, scene, *report, error)) << error;
            break;
        case mwContent::ScenePipeline::Simple:
            EXPECT_TRUE(mwContent::buildSimpleScene(options, scene, *report, error)) << error;
            break;
        }
    }
    return *report;
}

mw::QarScene readScene(const std::string& name) {
    mw::QarScene scene;
    std::ifstream file(std::string(MW_CONTENT_ASSET_DIR) + name, std::ios::binary);
    EXPECT_TRUE(file.good()) << name;
    mw::QarReader reader(file);
    EXPECT_TRUE(reader.readScene(scene)) << reader.error();
    return scene;
}

// Every texture and cube face at level 0, with the source it is compared against.
struct Sample {
    std::string name;
    uint32_t format = 0;
    uint32_t size = 0;
    const std::vector<uint8_t>* blocks = nullptr;
    std::vector<uint8_t> source; // RGBA8
    bool single = false;
};

// The lookup textures of the post-processing routines: data, not images, stored uncompressed in every
// compression.
bool isPostTexture(const std::string& name) {
    return name == "colorGradient" || name == "vignette";
}

std::vector<Sample> samplesOf(const mw::QarScene& scene, mwContent::ScenePipeline pipeline) {
    std::vector<Sample> samples;
    const mwContent::SceneReport& report = sources(pipeline);
    for (const mw::QarTexture& t : scene.textures) {
        if (isPostTexture(scene.name(t.header.nameIndex))) {
            continue;
        }
        Sample s;
        s.name = scene.name(t.header.nameIndex);
        s.format = t.header.format;
        s.size = t.header.width;
        s.blocks = &t.levels.at(0);
        if (auto it = report.colourSources.find(s.name); it != report.colourSources.end()) {
            s.source = it->second.texels;
        } else if (auto single = report.singleSources.find(s.name); single != report.singleSources.end()) {
            s.source = widen(single->second);
            s.single = true;
        } else {
            ADD_FAILURE() << "no source image for " << s.name;
        }
        samples.push_back(std::move(s));
    }
    for (const mw::QarTexture& cube : scene.cubemaps) {
        for (int f = 0; f < 6; ++f) {
            Sample s;
            s.name = "duskSky/" + std::to_string(f);
            s.format = cube.header.format;
            s.size = cube.header.width;
            s.blocks = &cube.levels.at(f);
            s.source = report.colourSources.at(s.name).texels;
            samples.push_back(std::move(s));
        }
    }
    return samples;
}

// Decodes with the library's decompressor; the footprint and profile come from the format number.
bool decodeAstc(const Sample& s, std::vector<uint8_t>& rgba) {
    static const uint32_t kSides[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                           {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    if (s.format < 60 || s.format > 87) {
        return false;
    }
    const bool srgb = s.format >= 74;
    const uint32_t* side = kSides[(s.format - 60) % 14];
    astcenc_config config{};
    if (astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, side[0], side[1], 1, ASTCENC_PRE_FASTEST,
                            ASTCENC_FLG_DECOMPRESS_ONLY, &config) != ASTCENC_SUCCESS) {
        return false;
    }
    astcenc_context* context = nullptr;
    if (astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) {
        return false;
    }
    rgba.assign(size_t(s.size) * s.size * 4, 0);
    void* slices[1] = {rgba.data()};
    astcenc_image image{s.size, s.size, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    const astcenc_error status =
        astcenc_decompress_image(context, s.blocks->data(), s.blocks->size(), &image, &swizzle, 0);
    astcenc_context_free(context);
    return status == ASTCENC_SUCCESS;
}

// The test's ETC2 and EAC decoder on blocks worked out by hand.
TEST(TextureCompression, ReferenceDecoderReadsHandMadeBlocks) {
    // Individual colours 8 and 4 per channel (136, 68), tables 0 and 7, side by side; every texel
    // +small except (0, 1), which takes -large: 136 + 2, 68 + 47, 136 - 8.
    const std::vector<uint8_t> colour = {0x84, 0x84, 0x84, 0x1C, 0x00, 0x02, 0x00, 0x02};
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(contentTest::decodeEtc2(colour, 4, 4, false, rgba));
    const uint8_t expected[4][4] = {{138, 138, 115, 115}, {128, 138, 115, 115}, {138, 138, 115, 115},
                                    {138, 138, 115, 115}};
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(rgba[(y * 4 + x) * 4], expected[y][x]) << x << "," << y;
            EXPECT_EQ(rgba[(y * 4 + x) * 4 + 3], 255);
        }
    }
    // R11: base 128, multiplier 1, table 13; index 4 (modifier 0) everywhere but texel (1, 0), index 7
    // (+9): 128 * 8 + 4 = 1028 -> 128 in 8 bits, 1028 + 72 = 1100 -> 137.
    uint64_t word = (uint64_t{128} << 56) | (uint64_t{1} << 52) | (uint64_t{13} << 48);
    for (int texel = 0; texel < 16; ++texel) {
        word |= uint64_t{texel == 4 ? 7u : 4u} << (45 - 3 * texel);
    }
    std::vector<uint8_t> eac;
    for (int i = 7; i >= 0; --i) {
        eac.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    std::vector<uint8_t> r;
    contentTest::decodeEacR11(eac, 4, 4, r);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r[i], i == 1 ? 137 : 128) << i;
    }
}

// The shipped files of the compressions without BC.
struct ShippedFile {
    const char* name;
    mwContent::ScenePipeline pipeline;
    uint32_t materialTextureSize; // 0: not checked
    bool astc;                    // else ETC2
};
constexpr ShippedFile kShippedFiles[] = {
    {"simple_astc.qar", mwContent::ScenePipeline::Simple, 0, true},
    {"simple_etc2.qar", mwContent::ScenePipeline::Simple, 0, false},
    {"medium_astc.qar", mwContent::ScenePipeline::Medium, 256, true},
    {"medium_etc2.qar", mwContent::ScenePipeline::Medium, 256, false},
    {"high_astc.qar", mwContent::ScenePipeline::HighEnd, 512, true},
    {"high_etc2.qar", mwContent::ScenePipeline::HighEnd, 512, false},
};

// Level 0 of a sample decoded to RGBA8 by the independent decoders; single-channel maps are widened
// from red, the only channel sampled.
::testing::AssertionResult decodeSample(const Sample& s, bool astc, std::vector<uint8_t>& decoded) {
    if (astc) {
        if (!decodeAstc(s, decoded)) {
            return ::testing::AssertionFailure() << "ASTC decode failed";
        }
        if (s.single) {
            for (size_t i = 0; i < decoded.size(); i += 4) {
                decoded[i + 1] = decoded[i + 2] = decoded[i];
                decoded[i + 3] = 255;
            }
        }
        return ::testing::AssertionSuccess();
    }
    if (s.single) {
        if (s.format != mw::kQarFormatEacR11Unorm) {
            return ::testing::AssertionFailure() << "single-channel map not R11 EAC";
        }
        std::vector<uint8_t> r;
        contentTest::decodeEacR11(*s.blocks, s.size, s.size, r);
        decoded = widen(mwContent::R8Image{s.size, s.size, r});
        return ::testing::AssertionSuccess();
    }
    if (s.format < mw::kQarFormatEtc2Rgb8Unorm || s.format > mw::kQarFormatEtc2Rgba8Srgb) {
        return ::testing::AssertionFailure() << "colour texture not ETC2";
    }
    if (!contentTest::decodeEtc2(*s.blocks, s.size, s.size, s.format >= mw::kQarFormatEtc2Rgba8Unorm, decoded)) {
        return ::testing::AssertionFailure() << "ETC2 decode failed";
    }
    return ::testing::AssertionSuccess();
}

TEST(TextureCompression, EveryTextureOfTheShippedFilesDecodesCloseToItsSource) {
    for (const ShippedFile& file : kShippedFiles) {
        SCOPED_TRACE(file.name);
        const mw::QarScene scene = readScene(file.name);
        const std::vector<Sample> samples = samplesOf(scene, file.pipeline);
        ASSERT_FALSE(samples.empty());
        const uint32_t wantedSize = file.materialTextureSize;
        for (const Sample& s : samples) {
            std::vector<uint8_t> decoded;
            ASSERT_TRUE(decodeSample(s, file.astc, decoded)) << s.name << " format " << s.format;
            if (wantedSize != 0 && s.name.rfind("duskSky", 0) != 0) {
                EXPECT_EQ(s.size, wantedSize) << s.name;
            }
            const double bound = file.astc ? (s.single ? kAstcSingleBound : kAstcColourBound)
                                           : (s.single ? kEacSingleBound : kEtc2ColourBound);
            EXPECT_GE(psnrOf(s.source, decoded), bound) << s.name << " format " << s.format;
        }
    }
}

// The grading volume and the vignette are looked up as exact values: every compression of the medium and
// high scenes carries them as the BC7 file does, uncompressed RGBA8.
TEST(TextureCompression, PostTexturesStayUncompressed) {
    const auto postTextures = [](const mw::QarScene& scene) {
        std::vector<const mw::QarTexture*> found;
        for (const mw::QarTexture& t : scene.textures) {
            if (isPostTexture(scene.name(t.header.nameIndex))) {
                found.push_back(&t);
            }
        }
        return found;
    };
    for (const std::string quality : {"medium", "high"}) {
        SCOPED_TRACE(quality);
        const mw::QarScene desktop = readScene(quality + "_bc7.qar");
        const auto expected = postTextures(desktop);
        ASSERT_EQ(expected.size(), 2u);
        for (const std::string& name : {quality + "_astc.qar", quality + "_etc2.qar"}) {
            const mw::QarScene scene = readScene(name);
            const auto found = postTextures(scene);
            ASSERT_EQ(found.size(), expected.size()) << name;
            for (size_t i = 0; i < found.size(); ++i) {
                EXPECT_EQ(found[i]->header.format, 3u) << name; // RGBA8 unorm
                EXPECT_EQ(found[i]->header.format, expected[i]->header.format) << name;
                EXPECT_EQ(found[i]->header.width, expected[i]->header.width) << name;
                EXPECT_EQ(found[i]->levels, expected[i]->levels) << name;
            }
        }
    }
}

} // namespace
