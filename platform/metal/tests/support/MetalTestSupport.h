#pragma once
// Shared fixture of the layer's device tests: one device for the process, and a check after every
// test that the validation layer reported nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/metal/Foundation.h"
#include "platform/metal/Metal.h"

namespace mtltest {

mtl::Device* device();
mtl::CommandQueue* queue();

template <size_t N>
mtl::Ref<mtl::Library> library(const uint32_t (&words)[N], mtl::ShaderStage stage,
                               std::vector<mtl::ShaderBinding> bindings = {}) {
    mtl::LibrarySource src;
    src.stage = stage;
    src.msl = "// translated text kept for reference";
    src.spirv.assign(words, words + N);
    src.bindings = std::move(bindings);
    std::string error;
    mtl::Ref<mtl::Library> lib = device()->newLibrary(src, &error);
    EXPECT_TRUE(lib) << error;
    return lib;
}

mtl::Ref<mtl::Texture> renderTarget(uint32_t w, uint32_t h,
                                    mtl::PixelFormat f = mtl::PixelFormat::RGBA8Unorm);
// Reads level/slice of a texture into tightly packed bytes (waits for completion).
std::vector<uint8_t> readTexture(mtl::Texture* t, uint32_t level = 0, uint32_t slice = 0);

} // namespace mtltest
