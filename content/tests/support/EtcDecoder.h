#pragma once

// Reference decoders for the tests: ETC2 RGB8 (individual and differential blocks), ETC2 RGBA8 (EAC
// alpha + RGB8) and R11 EAC (unsigned), written from the block layouts, independent of the encoders.

#include <cstdint>
#include <vector>

namespace contentTest {

// 8-byte blocks (16 with alpha) into RGBA8 texels; without alpha, alpha is 255. False when a colour
// block uses one of the T, H or planar layouts, which this decoder does not read.
bool decodeEtc2(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height, bool withAlpha,
                std::vector<uint8_t>& rgba);

// 8-byte blocks into one byte per texel (the 11-bit value scaled to 8 bits, rounded).
void decodeEacR11(const std::vector<uint8_t>& blocks, uint32_t width, uint32_t height, std::vector<uint8_t>& r);

} // namespace contentTest
