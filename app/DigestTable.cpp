#include "app/DigestTable.h"

// The generated entries live in the build tree (<build>/generated/app/SceneFileDigests.inc),
// never in the source tree.
#if __has_include("app/SceneFileDigests.inc")
#define MW_HAVE_SCENE_FILE_DIGESTS 1
#endif

const DigestTable& md5HashesForFiles() {
    static const DigestTable table = {
#ifdef MW_HAVE_SCENE_FILE_DIGESTS
#include "app/SceneFileDigests.inc"
#endif
    };
    return table;
}
