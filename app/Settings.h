#pragma once

#include <string>

#include "foundation/CVars.h"

// The benchmark's settings in the process-wide registry, the locks that keep run settings
// away from the config file and the command line, and the values derived after parsing.
// Every function works on the process-wide registry unless another one is passed.

// Address of the result service (scheme, host and optional port; the uploader appends the
// submission path). Empty: no service is configured and nothing is uploaded.
inline constexpr const char* kResultServiceUrlSetting = "ResultServiceUrl";
// CA bundle that the uploader trusts in addition to the system's; empty: system CAs only.
inline constexpr const char* kResultServiceCaFileSetting = "ResultServiceCaFile";

// Stores every benchmark setting with its default, all unlocked.
void registerBenchmarkSettings(mw::CVars& registry = *mwGfx::MarrowGlobalObject::singleton);

// Locks ReportPath, FilePath, BenchmarkMode, InitialFrame, VerticalSync, Paused, ResultUpload,
// CommandBufferMode, WorkGroupSize, FrameRange, ForcedResults and SkipZPrepass. Settings
// that are not registered are skipped.
void lockCVARs(mw::CVars& registry = *mwGfx::MarrowGlobalObject::singleton);

// Replaces a RenderResolution with a zero component by WindowResolution, unless it is locked.
void resolveRenderResolution(mw::CVars& registry = *mwGfx::MarrowGlobalObject::singleton);

// Called with the real window size once a full-screen window exists: the three experience
// tests render at that size, and WindowResolution always takes it.
void changeRenderResolutionIfExperienceMode(unsigned long width, unsigned long height,
                                            mw::CVars& registry = *mwGfx::MarrowGlobalObject::singleton);

// The scene file the settings describe: FilePath when AssetPath is empty, else
// AssetPath/<high|medium|simple>_<TextureCompression>.<Type> with the quality word taken
// from RenderPipeline ("highend" -> high, "medium" -> medium, anything else -> simple).
std::string getAssetFilePath(const mw::CVars& settings);

// With a test type set: stores the composed scene-file path as FilePath, and an empty
// PkgManifestFile when Type is "pkg".
void resolveFilePath(mw::CVars& registry = *mwGfx::MarrowGlobalObject::singleton);

// Creates <StoragePath>/results and returns <StoragePath>/results/<RenderPipeline>_${TIMESTAMP}.json.
std::string createTimestampedReportPath(mw::CVars& registry = *mwGfx::MarrowGlobalObject::singleton);

// Creates the folder and any missing parent folders. Returns the path when the folder exists
// afterwards; otherwise logs an error and returns an empty string.
std::string createFolder(const char* path);

// The path for a log line: a path of more than 1000 characters is shown by its first and last 480
// and its length, so that the line is not cut.
std::string shownPath(const std::string& path);

// The folder part of a report path: what comes before its last '/', "." when it has none.
std::string reportFolderOf(const std::string& reportPath);

// Makes sure the folder of reportPath exists (creating it as createFolder does) and that a file can
// be created in it. False, with an error naming the folder and the cause, when it cannot: the run
// would otherwise play for minutes and then lose its report.
bool prepareReportFolder(const std::string& reportPath);
