// libFuzzer target: the package reader on arbitrary bytes. The index is read and checked; every indexed
// texture or cubemap resource's data is then read as the texture streamer reads it. Every input must
// be indexed or refused without a sanitizer report, a hang or an allocation larger than the input.

#include "foundation/Log.h"
#include "src/loader/package/PackageFormat.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/loader/qar/QarReader.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mwCommon::Logger::getInstance().setSink([](const std::string&) {}, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mw::QarMemoryStream stream(data, size);
    NorvaneEngine::Loader::PackageIndex index;
    std::string error;
    if (!NorvaneEngine::Loader::readPackageIndex(stream, NorvaneEngine::Loader::kPackageSceneFlags, index,
                                                 error)) {
        return 0;
    }
    for (const auto& resource : index.resources) {
        const auto& d = resource.entry.header;
        if (d.type != 3 && d.type != 4) {
            continue;
        }
        // The index guarantees the data lies inside the input.
        mw::QarMemoryStream bytes(data + resource.entry.dataOffset, d.storedSize);
        mw::QarReader reader(bytes);
        mw::QarTextureRecord record;
        reader.readTextureRecord(d.type == 3 ? mw::QarSection::Cubemaps : mw::QarSection::Textures, record);
    }
    return 0;
}
