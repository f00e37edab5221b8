#pragma once

// ASTC encoding of the content tool, through the astc-encoder library (LDR profiles, one thread so
// the output depends only on the input).

#include "content/lib/BlockCompression.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mwContent {

struct AstcBlockSize {
    uint32_t x = 4;
    uint32_t y = 4;
};

// 16 bytes per block, blocks in rows. `srgb` selects the sRGB profile. `decoded` (optional) receives
// the decoded image. False with the library's message in error when it refuses the settings.
bool encodeAstc(const Rgba8Image& image, AstcBlockSize block, bool srgb, std::vector<uint8_t>& out,
                Rgba8Image* decoded, std::string& error);

// A single-channel map as ASTC: the value goes to red, green and blue, alpha is 255.
bool encodeAstc(const R8Image& image, AstcBlockSize block, std::vector<uint8_t>& out, R8Image* decoded,
                std::string& error);

} // namespace mwContent
