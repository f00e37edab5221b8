#pragma once

// The device road of the field fuzzer: a scene file the stand-in road accepted is loaded again on a real
// device (lavapipe in CI), so its effects become shader pipelines, and it plays frames through the
// simple render pipeline, whose routines make the draws' command recorders and render pipelines. The
// device is made once; everything made for one input is torn down before the next. A validation message,
// a command buffer error, an error logged once the loader accepted the scene (a draw refused at recording)
// or a resource left pending after the teardown ends the process (a fuzzer failure), as a sanitizer
// report does.

#include <cstddef>
#include <cstdint>

namespace scenefuzz {

// Makes the device with the validation layer on, and prints the road's counts at exit. Ends the process
// when no device can be had: the road must not be skipped silently.
void initializeDeviceRoad();

// Loads, sets up and plays one input on the device, and tears everything down.
void runDeviceRoad(const std::uint8_t* data, std::size_t size);

} // namespace scenefuzz
