// Placeholder until the data layer lands.
#include "initialize/initialize.h"

namespace dv::initialize {
void initDatabase() {}
}  // namespace dv::initialize
