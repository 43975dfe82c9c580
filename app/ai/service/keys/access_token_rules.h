#pragma once
#include "app/ai/model/ai_models.h"
#include "app/ai/service/ai_store.h"

namespace dv::ai {

// The key rules checked before a key is written: names, limits, quota, both
// rules, expiry, and the channel with the models its accounts offer. Throws
// the first broken rule's message. Inside a transaction the channel row
// stays locked to its end.
void validateAccessToken(const AccessToken& token, const AIStore& store);

}  // namespace dv::ai
