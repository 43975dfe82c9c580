/*
 * Hands out one function-local static RaceSeam, built on the first call.
 */
#include "app/ai/service/write_seam.h"

namespace dv::ai {

RaceSeam& writeSeam() {
    static RaceSeam seam;
    return seam;
}

}  // namespace dv::ai
