/*
 * Compresses RGBA images to 2D ASTC through a context configured and allocated anew for each
 * encode, and can decode the blocks again with the same context to show the loss. Library statuses
 * pass through one check that turns a failure into a message and a false return. The
 * single-channel overload widens its map to RGBA, runs the RGBA overload and takes red back out of
 * the decoded image.
 */
#include "content/lib/AstcCompression.h"

#include <astcenc.h>

#include <memory>

namespace mwContent {

namespace {

struct ContextDeleter {
    void operator()(astcenc_context* context) const { astcenc_context_free(context); }
};

// Leaves error untouched on success.
bool check(astcenc_error status, const char* what, std::string& error) {
    if (status != ASTCENC_SUCCESS) {
        error = std::string("ASTC ") + what + ": " + astcenc_get_error_string(status);
        return false;
    }
    return true;
}

} // namespace

bool encodeAstc(const Rgba8Image& image, AstcBlockSize block, bool srgb, std::vector<uint8_t>& out,
                Rgba8Image* decoded, std::string& error) {
    astcenc_config config{};
    if (!check(astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, block.x, block.y, 1,
                                   ASTCENC_PRE_MEDIUM, 0, &config),
               "settings", error)) {
        return false;
    }
    astcenc_context* raw = nullptr;
    if (!check(astcenc_context_alloc(&config, 1, &raw), "context", error)) {
        return false;
    }
    // From here on the context is freed on every return path.
    const std::unique_ptr<astcenc_context, ContextDeleter> context(raw);
    // The library's image struct takes non-const slice pointers, so the const input is copied.
    std::vector<uint8_t> texels = image.texels;
    void* slices[1] = {texels.data()};
    astcenc_image source{image.width, image.height, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle identity{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    // Rounds up so a partly covered edge block is counted: 10 texels in 4-wide blocks make (10 +
    // 3) / 4 = 3 columns.
    const size_t blocks = static_cast<size_t>((image.width + block.x - 1) / block.x) *
                          ((image.height + block.y - 1) / block.y);
    out.assign(blocks * 16, 0);
    if (!check(astcenc_compress_image(context.get(), &source, &identity, out.data(), out.size(), 0),
               "encoding", error)) {
        return false;
    }
    if (decoded != nullptr) {
        decoded->width = image.width;
        decoded->height = image.height;
        decoded->texels.assign(image.texels.size(), 0);
        void* target[1] = {decoded->texels.data()};
        astcenc_image result{image.width, image.height, 1, ASTCENC_TYPE_U8, target};
        if (!check(astcenc_decompress_image(context.get(), out.data(), out.size(), &result, &identity, 0),
                   "decoding", error)) {
            return false;
        }
    }
    return true;
}

bool encodeAstc(const R8Image& image, AstcBlockSize block, std::vector<uint8_t>& out, R8Image* decoded,
                std::string& error) {
    Rgba8Image wide;
    wide.width = image.width;
    wide.height = image.height;
    wide.texels.reserve(image.texels.size() * 4);
    for (uint8_t v : image.texels) {
        wide.texels.insert(wide.texels.end(), {v, v, v, 255});
    }
    Rgba8Image wideDecoded;
    // Always the linear profile; the wide decode is requested only if the caller wants one.
    if (!encodeAstc(wide, block, false, out, decoded != nullptr ? &wideDecoded : nullptr, error)) {
        return false;
    }
    if (decoded != nullptr) {
        decoded->width = image.width;
        decoded->height = image.height;
        decoded->texels.resize(image.texels.size());
        for (size_t i = 0; i < decoded->texels.size(); ++i) {
            // Red, green and blue were encoded from the same value, so red alone restores the map.
            decoded->texels[i] = wideDecoded.texels[i * 4];
        }
    }
    return true;
}

} // namespace mwContent
