#pragma once

// Reference decoders for the tests: BC7 (mode 6 blocks) and BC4 (unsigned), written from the block
// layouts, independent of the encoders.

#include <cstdint>
#include <vector>

namespace contentTest {

// Decodes 16-byte blocks into RGBA8 texels. False when a block is not mode 6.
bool decodeBc7Mode6(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height,
                    std::vector<uint8_t>& rgba);

// Decodes 8-byte blocks into one byte per texel.
void decodeBc4(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height, std::vector<uint8_t>& r);

} // namespace contentTest
