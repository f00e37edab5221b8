#pragma once

#include "app/DigestTable.h"

#include <string>

// Start-up check that the scene file is one of the shipped ones.
class AssetFileValidator {
public:
    // True when the header digest of the file equals the shipped table's entry for its base
    // name. A file that cannot be opened, a name the table does not hold or another digest
    // give false. Logs nothing; the caller reports the failure.
    static bool isFileChecksumCorrect(const std::string& path);

    // The same check against the given table.
    static bool isFileChecksumCorrect(const std::string& path, const DigestTable& table);

    // Why the check of the file fails, in one sentence naming the path: it does not exist, is not a
    // regular file, cannot be read, has a name the table does not hold, or another header digest.
    static std::string checksumFailureCause(const std::string& path, const DigestTable& table);
};
