#pragma once

// The texture compressions a scene file is written in, and the one entry point the scene writers use
// to encode a texture's mip chain in any of them. BC7 (with BC4 for single-channel maps) is the
// desktop form; ASTC and ETC2 (with R11 EAC for single-channel maps) are for GPUs that sample those.

#include "content/lib/AstcCompression.h"
#include "src/loader/qar/QarFormat.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mwContent {

enum class TextureCompression { Bc7, Astc, Etc2 };

// "bc7", "astc", "etc2": the word of the scene file's name and of the TextureCompression setting.
const char* compressionWord(TextureCompression compression);
// False for any other word.
bool compressionFromWord(const std::string& word, TextureCompression& compression);

// What a texture holds; ASTC takes its block size from it.
enum class TextureKind {
    Albedo,  // sRGB colour, alpha where the surface has it
    Normal,  // tangent-space normal in RGB, a linear value in alpha
    Single,  // one linear channel (roughness, masks)
    Sky,     // sRGB cubemap face, opaque
};


// The ASTC block size of each kind of texture (square, as the scene file stores block sides).
AstcBlockSize astcFootprint(TextureKind kind);
// MwFormat of an ASTC footprint (unorm 60..73, sRGB 74..87); 0 for a footprint ASTC does not have.
uint32_t astcFormat(AstcBlockSize footprint, bool srgb);

struct EncodedTexture {
    uint32_t format = 0;                     // MwFormat
    std::vector<std::vector<uint8_t>> levels; // block data per mip level
    double psnr = 0.0;                       // level 0 against its source, dB
};

// Encodes a colour mip chain (Albedo, Normal or Sky). False with the reason in error.
bool encodeTexture(TextureCompression compression, TextureKind kind, const std::vector<Rgba8Image>& chain,
                   EncodedTexture& out, std::string& error);
// Encodes a single-channel mip chain (Single).
bool encodeTexture(TextureCompression compression, const std::vector<R8Image>& chain, EncodedTexture& out,
                   std::string& error);

} // namespace mwContent
