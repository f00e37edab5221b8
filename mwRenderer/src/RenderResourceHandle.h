#pragma once

// Typed 32-bit ids of the render resources that the RenderResourceManager registers. The tag keeps a
// handle of one kind from being passed where another kind is expected.

#include <cstdint>

namespace mwRenderer {

struct _TextureHandleDummy {};
struct _MeshHandleDummy {};
struct _EffectHandleDummy {};
struct _MaterialHandleDummy {};
struct _SamplerHandleDummy {};
struct _ShaderModuleHandleDummy {};

inline constexpr std::uint32_t kInvalidResourceId = 0xFFFFFFFFu;

template <typename Tag>
struct RenderResourceHandle {
    std::uint32_t id = kInvalidResourceId;

    constexpr RenderResourceHandle() = default;
    constexpr explicit RenderResourceHandle(std::uint32_t value) : id(value) {}

    constexpr bool isValid() const { return id != kInvalidResourceId; }
    constexpr bool operator==(const RenderResourceHandle&) const = default;
};

using TextureHandle = RenderResourceHandle<_TextureHandleDummy>;
using MeshHandle = RenderResourceHandle<_MeshHandleDummy>;
using EffectHandle = RenderResourceHandle<_EffectHandleDummy>;
using MaterialHandle = RenderResourceHandle<_MaterialHandleDummy>;
using SamplerHandle = RenderResourceHandle<_SamplerHandleDummy>;
using ShaderModuleHandle = RenderResourceHandle<_ShaderModuleHandleDummy>;

} // namespace mwRenderer
