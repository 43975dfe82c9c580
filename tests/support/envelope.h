#pragma once
// The answer envelope {code, data, msg} as tests read it, and the stand-in
// for the token check in front of an administration group.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http/router.h"
#include "middleware/auth.h"
#include "support/http_client.h"

namespace dv::test {

struct Envelope {
    std::string code;
    nlohmann::json data;
    std::string msg;
    std::string raw;
    int status = 0;
    bool ok() const { return code == "1"; }
};

// Any answer: one that is not an envelope leaves code, data and msg empty.
inline Envelope readEnvelope(const HttpResponse& r) {
    Envelope e;
    e.raw = r.body;
    e.status = r.status;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return e;
    e.code = j.value("code", "");
    e.data = j["data"];
    e.msg = j.value("msg", "");
    return e;
}

// An answer that must be an envelope with status 200; anything else fails
// the test.
inline Envelope parseEnvelope(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto e = readEnvelope(r);
    if (!nlohmann::json::parse(r.body, nullptr, false).is_object()) ADD_FAILURE() << "not an envelope: " << r.body;
    return e;
}

// Every request through `group` is the signed-in administrator `id`.
inline void signInAs(http::Group& group, int64_t id, std::string loginType = middleware::kLoginAccount) {
    group.use([id, loginType](http::Context& c) {
        middleware::TokenClaims claims;
        claims.id = id;
        claims.username = "admin";
        claims.loginType = loginType;
        c.setLocal(middleware::kTokenClaimsKey, claims);
        c.next();
    });
}

}  // namespace dv::test
