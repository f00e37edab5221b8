/*
 * Translates pixel formats and texture types from the graphics layer's own enumerations into those
 * of the object layer. Both functions are plain switches without state, so they can be called in
 * any order and from any thread.
 */
#include "gfx/MetalFormatMapping.h"

namespace mwGfx {

// Maps by name, one case per format, because the numbers of the two enumerations need not agree:
// MetalPixelFormat just counts up from 0, and RGBA8Unorm is 3 there only because of its place in
// the list. A cast would tie the result to the order of declaration.
mtl::PixelFormat toMtlPixelFormat(MetalPixelFormat format) {
    using P = MetalPixelFormat;
    using M = mtl::PixelFormat;
    switch (format) {
    case P::Invalid:
        return M::Invalid;
    case P::R8Unorm:
        return M::R8Unorm;
    case P::RG8Unorm:
        return M::RG8Unorm;
    case P::RGBA8Unorm:
        return M::RGBA8Unorm;
    case P::R8Snorm:
        return M::R8Snorm;
    case P::RG8Snorm:
        return M::RG8Snorm;
    case P::RGBA8Snorm:
        return M::RGBA8Snorm;
    case P::R8Uint:
        return M::R8Uint;
    case P::RG8Uint:
        return M::RG8Uint;
    case P::RGBA8Uint:
        return M::RGBA8Uint;
    case P::R8Sint:
        return M::R8Sint;
    case P::RG8Sint:
        return M::RG8Sint;
    case P::RGBA8Sint:
        return M::RGBA8Sint;
    case P::RGBA8Unorm_sRGB:
        return M::RGBA8Unorm_sRGB;
    case P::BGRA8Unorm_sRGB:
        return M::BGRA8Unorm_sRGB;
    case P::R16Unorm:
        return M::R16Unorm;
    case P::RG16Unorm:
        return M::RG16Unorm;
    case P::RGBA16Unorm:
        return M::RGBA16Unorm;
    case P::R16Snorm:
        return M::R16Snorm;
    case P::RG16Snorm:
        return M::RG16Snorm;
    case P::RGBA16Snorm:
        return M::RGBA16Snorm;
    case P::R16Uint:
        return M::R16Uint;
    case P::RG16Uint:
        return M::RG16Uint;
    case P::RGBA16Uint:
        return M::RGBA16Uint;
    case P::R16Sint:
        return M::R16Sint;
    case P::RG16Sint:
        return M::RG16Sint;
    case P::RGBA16Sint:
        return M::RGBA16Sint;
    case P::R16Float:
        return M::R16Float;
    case P::RG16Float:
        return M::RG16Float;
    case P::RGBA16Float:
        return M::RGBA16Float;
    case P::R32Uint:
        return M::R32Uint;
    case P::RG32Uint:
        return M::RG32Uint;
    case P::RGBA32Uint:
        return M::RGBA32Uint;
    case P::R32Sint:
        return M::R32Sint;
    case P::RG32Sint:
        return M::RG32Sint;
    case P::RGBA32Sint:
        return M::RGBA32Sint;
    case P::R32Float:
        return M::R32Float;
    case P::RG32Float:
        return M::RG32Float;
    case P::RGBA32Float:
        return M::RGBA32Float;
    case P::BC4_RUnorm:
        return M::BC4_RUnorm;
    case P::BC4_RSnorm:
        return M::BC4_RSnorm;
    case P::BC7_RGBAUnorm:
        return M::BC7_RGBAUnorm;
    case P::BC7_RGBAUnorm_sRGB:
        return M::BC7_RGBAUnorm_sRGB;
    case P::Depth32Float:
        return M::Depth32Float;
    }
    // Reached by a value that has no case above, for example ASTC_4x4_LDR or a number from outside
    // the enumeration. As the switch has no default label, a compiler can warn about enumerators
    // that are not listed.
    return M::Invalid;
}

mtl::TextureType toMtlTextureType(MetalTextureType type) {
    switch (type) {
    case MetalTextureType::Type1D:
        return mtl::TextureType::Type1D;
    case MetalTextureType::Type1DArray:
        return mtl::TextureType::Type1DArray;
    case MetalTextureType::Type2D:
    case MetalTextureType::Type2DMultisample:
        return mtl::TextureType::Type2D;
    case MetalTextureType::Type2DArray:
        return mtl::TextureType::Type2DArray;
    case MetalTextureType::TypeCube:
        return mtl::TextureType::TypeCube;
    case MetalTextureType::TypeCubeArray:
        return mtl::TextureType::TypeCubeArray;
    case MetalTextureType::Type3D:
        return mtl::TextureType::Type3D;
    }
    // Catches numbers outside the enumeration; such a value is treated as a plain 2D texture, and
    // no error is reported.
    return mtl::TextureType::Type2D;
}

} // namespace mwGfx
