#pragma once

#include <string>

#include "foundation/CVars.h"

// Test types overwrite groups of settings after parsing. Every preset value is stored as a
// new, unlocked variable that replaces the registered one.

// Applies TestType: nothing when empty; "Custom" switches benchmark mode on (unless
// keepBenchmarkMode) and gives an empty ReportPath the timestamped report path; an official
// name loads the official presets; any other name the experience presets.
void resolveTestTypeParameters(bool keepBenchmarkMode,
                               mw::CVars& registry = *mwGfx::MarrowGlobalObject::singleton);

// True exactly for the five official names (case-sensitive).
bool isOfficialTest(const std::string& testType);

void loadOfficialConfigVariables(const std::string& testType,
                                 mw::CVars& registry = *mwGfx::MarrowGlobalObject::singleton);
void loadExperienceModeConfigVariables(const std::string& testType,
                                       mw::CVars& registry = *mwGfx::MarrowGlobalObject::singleton);

// True for "ExperienceHigh", "ExperienceMedium" and "ExperienceSimple" only.
bool isExactExperienceTest(const std::string& testType);

// The secondary-command-buffer pre-run is never wanted: always false.
bool isCommandBufferPreRunRequired(bool benchmarkMode);
