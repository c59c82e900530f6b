/*
 * Joins the version and commit constants into one line of text.
 */
#include "Version.h"

#include "BuildCommit.h"

namespace inksim {

std::string VersionText() {
    return std::string("inksim ") + INKFLASH_VERSION + ", commit " + INKFLASH_BUILD_COMMIT;
}

}  // namespace inksim
