/*
 * Turns a mip chain of uncompressed images into block data in one of three compressions, with the
 * matching format value and a quality figure. Both encodeTexture overloads reset the output, pick
 * one format for the whole chain, then encode the levels in the order given. The ASTC footprint is
 * looked up once and serves both the format and the encoder, so the stored format agrees with the
 * block size of the data. Levels are appended as they finish, so after a failure the output is
 * only partly filled.
 */
#include "content/lib/TextureEncoding.h"

#include "content/lib/AstcCompression.h"
#include "content/lib/Etc2Compression.h"
#include "gfx/GfxTypes.h"

#include <algorithm>
#include <array>

namespace mwContent {

namespace {

// The ASTC footprints in MwFormat order.
constexpr std::array<AstcBlockSize, 14> kAstcBlockSizes = {{{4, 4},
                                                            {5, 4},
                                                            {5, 5},
                                                            {6, 5},
                                                            {6, 6},
                                                            {8, 5},
                                                            {8, 6},
                                                            {8, 8},
                                                            {10, 5},
                                                            {10, 6},
                                                            {10, 8},
                                                            {10, 10},
                                                            {12, 10},
                                                            {12, 12}}};

// Looks at every fourth byte from offset 3, the alpha of each RGBA texel, and stops at the first
// one that is not fully opaque. An image without texels counts as opaque.
bool hasAlpha(const Rgba8Image& image) {
    for (size_t i = 3; i < image.texels.size(); i += 4) {
        if (image.texels[i] != 255) {
            return true;
        }
    }
    return false;
}

} // namespace

const char* compressionWord(TextureCompression compression) {
    switch (compression) {
    case TextureCompression::Astc:
        return "astc";
    case TextureCompression::Etc2:
        return "etc2";
    case TextureCompression::Bc7:
        // Leaves the switch for the shared return below, which also gives the function a result
        // for a value outside the enumeration.
        break;
    }
    return "bc7";
}

// Compares against compressionWord itself, so the two directions cannot drift apart. The match is
// exact: "BC7" is refused. On false, compression keeps its old value. A new enumerator has to be
// added to this list as well.
bool compressionFromWord(const std::string& word, TextureCompression& compression) {
    for (TextureCompression c : {TextureCompression::Bc7, TextureCompression::Astc, TextureCompression::Etc2}) {
        if (word == compressionWord(c)) {
            compression = c;
            return true;
        }
    }
    return false;
}

// An ASTC block is 16 bytes whatever its footprint, so 4x4 spends 8 bits per texel on normals,
// while 6x6 spends about 3.6 on the other kinds.
AstcBlockSize astcFootprint(TextureKind kind) {
    switch (kind) {
    case TextureKind::Normal:
        return {4, 4};
    case TextureKind::Single:
        return {6, 6};
    case TextureKind::Albedo:
    case TextureKind::Sky:
        break;
    }
    return {6, 6};
}

// Adds the footprint's table index to the first format of the range, which works only while the
// table and both format ranges keep the same order. 6x6 has index 4, so it gives 60 + 4 = 64 as
// unorm and 74 + 4 = 78 as sRGB.
uint32_t astcFormat(AstcBlockSize footprint, bool srgb) {
    for (size_t i = 0; i < kAstcBlockSizes.size(); ++i) {
        if (kAstcBlockSizes[i].x == footprint.x && kAstcBlockSizes[i].y == footprint.y) {
            return static_cast<uint32_t>(srgb ? mwGfx::MW_FORMAT_ASTC_4X4_SRGB : mwGfx::MW_FORMAT_ASTC_4X4_UNORM) +
                   static_cast<uint32_t>(i);
        }
    }
    return 0;
}

bool encodeTexture(TextureCompression compression, TextureKind kind, const std::vector<Rgba8Image>& chain,
                   EncodedTexture& out, std::string& error) {
    out = EncodedTexture();
    // Normals and the value in their alpha are linear data; an sRGB format would make the sampler
    // bend them.
    const bool srgb = kind != TextureKind::Normal;
    const AstcBlockSize footprint = astcFootprint(kind);
    // Decided once from level 0, because all levels of a texture share one format. Only the ETC2
    // branches use it, to choose between the RGB and RGBA forms. Sky faces skip the scan, and the
    // empty test protects front().
    const bool alpha = kind != TextureKind::Sky && !chain.empty() && hasAlpha(chain.front());
    switch (compression) {
    case TextureCompression::Bc7:
        out.format = srgb ? mwGfx::MW_FORMAT_BC7_SRGB : mwGfx::MW_FORMAT_BC7_UNORM;
        break;
    case TextureCompression::Astc:
        out.format = astcFormat(footprint, srgb);
        break;
    case TextureCompression::Etc2:
        out.format = alpha ? (srgb ? mw::kQarFormatEtc2Rgba8Srgb : mw::kQarFormatEtc2Rgba8Unorm)
                           : (srgb ? mw::kQarFormatEtc2Rgb8Srgb : mw::kQarFormatEtc2Rgb8Unorm);
        break;
    }
    for (const Rgba8Image& level : chain) {
        Rgba8Image decoded;
        // Non-null only until the first level has been pushed, so the encoder hands back its
        // decoded texels for level 0 alone and smaller mips do not affect the PSNR.
        Rgba8Image* wanted = out.levels.empty() ? &decoded : nullptr;
        std::vector<uint8_t> blocks;
        switch (compression) {
        case TextureCompression::Bc7:
            blocks = encodeBc7(level, wanted);
            break;
        case TextureCompression::Astc:
            // The one encoder here that can fail; it receives error to fill in the reason.
            if (!encodeAstc(level, footprint, srgb, blocks, wanted, error)) {
                return false;
            }
            break;
        case TextureCompression::Etc2:
            blocks = alpha ? encodeEtc2Rgba8(level, wanted) : encodeEtc2Rgb8(level, wanted);
            break;
        }
        if (wanted != nullptr) {
            out.psnr = psnr(level.texels, decoded.texels);
        }
        out.levels.push_back(std::move(blocks));
    }
    return true;
}

// The single-channel form has no sRGB or alpha choice to make: its formats are linear. An empty
// chain succeeds with the format set, no levels and a PSNR of 0.
bool encodeTexture(TextureCompression compression, const std::vector<R8Image>& chain, EncodedTexture& out,
                   std::string& error) {
    out = EncodedTexture();
    const AstcBlockSize footprint = astcFootprint(TextureKind::Single);
    switch (compression) {
    case TextureCompression::Bc7:
        // BC4 stores one channel in 8 bytes per 4x4 block, half of what BC7 would take.
        out.format = mwGfx::MW_FORMAT_BC4_UNORM;
        break;
    case TextureCompression::Astc:
        out.format = astcFormat(footprint, false);
        break;
    case TextureCompression::Etc2:
        out.format = mw::kQarFormatEacR11Unorm;
        break;
    }
    for (const R8Image& level : chain) {
        R8Image decoded;
        // As in the colour overload, only the first level is decoded for the PSNR.
        R8Image* wanted = out.levels.empty() ? &decoded : nullptr;
        std::vector<uint8_t> blocks;
        switch (compression) {
        case TextureCompression::Bc7:
            blocks = encodeBc4(level, wanted);
            break;
        case TextureCompression::Astc:
            if (!encodeAstc(level, footprint, blocks, wanted, error)) {
                return false;
            }
            break;
        case TextureCompression::Etc2:
            blocks = encodeEacR11(level, wanted);
            break;
        }
        if (wanted != nullptr) {
            out.psnr = psnr(level.texels, decoded.texels);
        }
        out.levels.push_back(std::move(blocks));
    }
    return true;
}

} // namespace mwContent
