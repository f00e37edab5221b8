#pragma once

// Test helpers of the shader tools: GLSL fixtures compiled to SPIR-V with the tools themselves, error-log
// capture and scratch files.

#include "foundation/Log.h"
#include "gfx/shadertools/GlslTools.h"
#include "testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace shadertools_test {

inline std::string dataDir() {
    return std::string(MW_TEST_SOURCE_DIR) + "/data/shadertools";
}

inline std::string dataPath(std::string const& name) {
    return dataDir() + "/" + name;
}

inline EShLanguage stageOf(std::string const& name) {
    std::string const ext = name.substr(name.find_last_of('.') + 1);
    if (ext == "vert") {
        return EShLangVertex;
    }
    if (ext == "frag") {
        return EShLangFragment;
    }
    if (ext == "comp") {
        return EShLangCompute;
    }
    if (ext == "tesc") {
        return EShLangTessControl;
    }
    ADD_FAILURE() << "no stage for fixture " << name;
    return EShLangVertex;
}

// Compiles a GLSL source; the include folder of the fixtures is searched for includes. Fails the test
// (and returns no words) when compilation fails.
inline std::vector<uint32_t> compileSource(EShLanguage stage, std::string const& source,
                                           std::vector<char const*> const& defines = {}) {
    auto includer = mwGfx::mwShaderTools::getDefaultIncluder({dataPath("include/")});
    glslang::TShader shader(stage);
    std::vector<uint32_t> words;
    bool const ok =
        mwGfx::mwShaderTools::preProcessShaderCode(source.c_str(), *includer, nullptr, 0, defines.data(),
                                                   defines.size(), shader, true) &&
        mwGfx::mwShaderTools::generateSpirv(shader, words);
    EXPECT_TRUE(ok) << "compiling fixture failed";
    return words;
}

inline std::vector<uint32_t> compileFixture(std::string const& name,
                                            std::vector<char const*> const& defines = {}) {
    std::string const source = mwGfx::mwShaderTools::readFileContents(dataPath(name));
    EXPECT_FALSE(source.empty()) << name;
    return compileSource(stageOf(name), source, defines);
}

// A file name in the test's binary folder, removed when the object goes.
class ScratchFile {
public:
    explicit ScratchFile(std::string const& name) : path_(std::string(MW_TEST_BINARY_DIR) + "/" + name) {
        std::remove(path_.c_str());
    }
    ~ScratchFile() { std::remove(path_.c_str()); }
    char const* path() const { return path_.c_str(); }

    std::vector<unsigned char> bytes() const {
        std::ifstream file(path_, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>());
    }
    void write(std::vector<unsigned char> const& bytes) const {
        std::ofstream file(path_, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::string path_;
};

} // namespace shadertools_test
