#pragma once
// Where a test holds an administration write whose refusal or effect rests
// on another row, so that another request can be let in at that moment:
// before the write takes the locks its checks are read under
// ("provider/delete:locking"; on SQLite: before it begins its transaction),
// and between those checks and its writes ("provider/delete:checked"), the
// write named by its route. Nothing is installed outside tests.
#include "toolkit/race_seam.h"

namespace dv::ai {

// The process's seam, its services being process-wide. Set it while no
// administration write runs.
RaceSeam& writeSeam();

}  // namespace dv::ai
