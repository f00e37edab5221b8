#pragma once

// Translation of the graphics layer's Metal-style enumerations (gfx/Formats.h) into the values of the
// Metal-style object layer.

#include "gfx/Formats.h"
#include "platform/metal/Types.h"

namespace mwGfx {

// The object layer's pixel format for a format-table entry; Invalid stays Invalid.
mtl::PixelFormat toMtlPixelFormat(MetalPixelFormat format);

// The object layer's texture type; the multisample type, which the image types never produce, maps to 2D.
mtl::TextureType toMtlTextureType(MetalTextureType type);

} // namespace mwGfx
