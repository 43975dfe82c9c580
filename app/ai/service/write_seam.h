#pragma once
// Where a test holds an administration write whose refusal or effect rests
// on another row, so that another request can be let in at that moment:
// before the write takes the locks its checks are read under, and between
// those checks and its writes. Nothing is installed outside tests.
#include <functional>
#include <string_view>

namespace dv::ai {

enum class WritePoint {
    Locking,  // about to take its locks (on SQLite: to begin its transaction)
    Checked,  // its checks passed under those locks; nothing written yet
};

// `write` names the operation by its route, as "provider/delete".
using WriteSeam = std::function<void(std::string_view write, WritePoint point)>;

// Installs the process's seam; an empty one removes it. Install while no
// administration write runs.
void setWriteSeam(WriteSeam seam);
void atWritePoint(std::string_view write, WritePoint point);

}  // namespace dv::ai
