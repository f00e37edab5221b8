// libFuzzer target: the scene file reader on arbitrary bytes. Every input must be read or
// refused without a sanitizer report, a hang or an allocation larger than the input.

#include "foundation/Log.h"
#include "src/loader/qar/QarMemoryStream.h"
#include "src/loader/qar/QarReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader logs every refusal; keep the fuzzer's output readable.
    mwCommon::Logger::getInstance().setSink([](const std::string&) {}, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mw::QarMemoryStream stream(data, size);
    mw::QarReader reader(stream);
    mw::QarScene scene;
    reader.readScene(scene);
    return 0;
}
