#pragma once

#include "src/loader/qar/QarScene.h"

#include <cstdint>
#include <vector>

namespace mw::test {

// A small scene with records in every section: three textures (RGBA8 with a full chain, BC7, a
// non-square R8 chain whose levels need padding), a cubemap with two mips, vertex, fragment and
// compute shaders, two vertex layouts and meshes, two effects, two resource bindings, two
// materials, two samplers, render types, six nodes under one root, a camera, two lights, a
// timeline of four frames and two keyframe channels.
QarScene makeFixtureScene();

// The smallest valid SPIR-V module of a stage (ShaderBlockHeader::Stage): an entry point "main" that
// returns.
std::vector<uint32_t> minimalShaderCode(uint32_t stage);

// Little-endian field access on file bytes.
uint32_t get32(const std::vector<uint8_t>& bytes, uint64_t offset);
uint64_t get64(const std::vector<uint8_t>& bytes, uint64_t offset);
void put32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value);
void put64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value);

// Offset and size of section `s` from the header of `bytes`.
uint64_t sectionOffset(const std::vector<uint8_t>& bytes, QarSection s);
uint64_t sectionSize(const std::vector<uint8_t>& bytes, QarSection s);

} // namespace mw::test
