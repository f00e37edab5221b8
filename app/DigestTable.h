#pragma once

#include <string>
#include <unordered_map>

// Expected header digest of every shipped scene file, by base name.
using DigestTable = std::unordered_map<std::string, std::string>;

// The table of the scene files this build ships. Its entries come from
// "app/SceneFileDigests.inc", which the build generates (sceneDigest::writeDigestTableEntries)
// from the scene files it wrote; without that file the table is empty and every check fails.
// Built on first use; read-only afterwards, so any thread may call it.
const DigestTable& md5HashesForFiles();
