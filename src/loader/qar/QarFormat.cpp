/*
 * Answers size questions about numeric formats: bytes and components of a vertex attribute, stride
 * of a layout, bytes of a texture level. The functions keep no state and take their byte and block
 * sizes from mwGfx. Level sizes build on the texel layout, which treats an uncompressed format as
 * a 1x1 block.
 */
#include "src/loader/qar/QarFormat.h"

#include "gfx/Formats.h"
#include "gfx/RenderNode.h"

#include <algorithm>
#include <limits>

namespace mw {

namespace {

// Dividing the maximum by a detects overflow before multiplying; a zero a skips that division.
uint64_t saturatingMul(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
        return std::numeric_limits<uint64_t>::max();
    }
    return a * b;
}

} // namespace

// Formats 0..53 are the uncompressed ones.
uint32_t qarAttributeSize(uint32_t format) {
    return format < 54 ? static_cast<uint32_t>(mwGfx::getBytesPerPixel(format)) : 0;
}

// Formats run in groups of one to four components, but for 20 and 21 (both of four 8-bit components).
uint32_t qarAttributeComponentCount(uint32_t format) {
    if (format >= 54) {
        return 0;
    }
    if (format == 20 || format == 21) {
        return 4;
    }
    // Skipping 20 and 21 restarts the cycle at 22: format 19 gives 19 % 4 + 1 = 4, format 24 gives
    // 2 % 4 + 1 = 3.
    return (format < 22 ? format : format - 22) % 4 + 1;
}

uint64_t qarVertexStride(const uint32_t* formats, uint32_t count) {
    uint64_t stride = 0;
    for (uint32_t i = 0; i < count; ++i) {
        stride += qarAttributeSize(formats[i]);
    }
    return stride;
}

// An empty layout returns 0, which equals count and so means no mismatch.
uint32_t qarFirstNonVertexFormat(const uint32_t* formats, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!mwGfx::isVertexAttributeFormat(formats[i])) {
            return i;
        }
    }
    return count;
}

bool qarTexelLayout(uint32_t format, QarTexelLayout& layout) {
    if (format < 54) {
        layout = {qarAttributeSize(format), 1};
        return true;
    }
    if (const uint64_t blockBytes = mwGfx::getBytesPerBlock(format); blockBytes != 0) {
        // One side per layout: of the ASTC footprints, only the square ones.
        const uint32_t side = mwGfx::getImageBlockDimension(format);
        // Returning here leaves the caller's layout unchanged.
        if (mwGfx::getImageBlockWidth(format) != side) {
            return false;
        }
        layout = {static_cast<uint32_t>(blockBytes), side};
        return true;
    }
    return false;
}

uint64_t qarLevelByteSize(uint32_t format, uint64_t width, uint64_t height, uint64_t depth) {
    QarTexelLayout layout;
    if (!qarTexelLayout(format, layout)) {
        return 0;
    }
    const uint64_t d = layout.blockDim;
    // Partial blocks count whole: 5x5x1 texels in 4x4 blocks of 8 bytes take 2 * 2 * 1 * 8 = 32
    // bytes.
    const uint64_t blocksX = (std::max<uint64_t>(width, 1) + d - 1) / d;
    const uint64_t blocksY = (std::max<uint64_t>(height, 1) + d - 1) / d;
    return saturatingMul(saturatingMul(saturatingMul(blocksX, blocksY), std::max<uint64_t>(depth, 1)),
                         layout.blockBytes);
}

} // namespace mw
