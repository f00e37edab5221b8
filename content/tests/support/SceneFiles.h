#pragma once

// The shipped scene files read back with the engine's checked reader, and look-ups by name in them.

#include "src/loader/qar/QarReader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace contenttest {

// The scene at path; null (with a test failure) when it cannot be opened or read.
inline std::unique_ptr<mw::QarScene> readScene(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file.good()) {
        ADD_FAILURE() << "cannot open " << path;
        return nullptr;
    }
    mw::QarReader reader(file);
    auto scene = std::make_unique<mw::QarScene>();
    if (!reader.readScene(*scene)) {
        ADD_FAILURE() << path << ": " << reader.error();
        return nullptr;
    }
    return scene;
}

inline const mw::QarMaterialDescriptor* findEffect(const mw::QarScene& s, const std::string& name) {
    for (const auto& d : s.materialDescriptors) {
        if (s.name(d.head.nameIndex) == name) {
            return &d;
        }
    }
    return nullptr;
}

inline const mw::QarTexture* findTexture(const mw::QarScene& s, const std::string& name) {
    for (const auto& t : s.textures) {
        if (s.name(t.header.nameIndex) == name) {
            return &t;
        }
    }
    return nullptr;
}

// The render type of the material's section-9 record; "" without one.
inline std::string renderTypeOf(const mw::QarScene& s, uint32_t material) {
    for (const auto& extra : s.materialExtras) {
        if (extra.materialIndex == material) {
            return s.name(extra.renderTypeNameIndex);
        }
    }
    return "";
}

} // namespace contenttest
