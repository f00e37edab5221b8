#pragma once

// Writer of the scene asset file (".qar"): turns a QarScene (records and payloads in memory) into
// the file's bytes. The content tool builds its scenes with it, and the tests write their fixture
// scenes with it.
//
// The writer derives every count, size and blockSize from the lists it is given, puts the header
// first and the sections in numeric order, each at a multiple of 16 bytes, pads each record to
// 4 bytes and fills every padding byte with 0: the same scene always gives the same bytes. Before
// it hands out the bytes it reads them back with the engine's own checked reader, so a scene whose
// indices or sizes the engine would refuse is refused here, with the reader's message.

#include "src/loader/qar/QarScene.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

// The index of `name` in the scene's name table, appending it when it is not there yet.
uint32_t qarAddName(QarScene& scene, std::string_view name);

// Sets the fields that follow from the lists: every blockSize, the counts and sizes (mipCount of
// section-0 textures from the level count, of cubemaps from the image count / layerCount, codeSize,
// vertexWordCount, indexCount, attributeCount, shaderCount, bindingCount, extraCount, wordCount,
// bindingRefCount, materialCount, childCount, eventCount, key counts, channelCount, frameCount), the
// mesh index of nodes without materials (kQarNoIndex) and, when it is 0, treeNodeCount (= the number
// of nodes, so the last node is the root). writeQar writes a scene completed this way.
void completeQarScene(QarScene& scene);

// The file's bytes for `scene`. False (with the reason in `error` and in the log) when the scene
// cannot be written or does not read back as written.
bool writeQar(const QarScene& scene, std::vector<uint8_t>& bytes, std::string* error = nullptr);
bool writeQarFile(const QarScene& scene, const std::string& path, std::string* error = nullptr);
// Writes `bytes` to a new file at `path`; a failed write leaves no file behind.
bool writeBytesFile(const std::vector<uint8_t>& bytes, const std::string& path, std::string* error = nullptr);

} // namespace mw
