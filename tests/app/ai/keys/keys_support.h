#pragma once
// Shared set-up of the key and accounting tests: the gateway tables on a
// fresh database, a vault with a fixed master key and a private key index.
#include <memory>
#include <string>

#include "app/ai/model/ai_models.h"
#include "app/ai/service/keys/access_token_index.h"
#include "app/ai/service/keys/access_token_service.h"
#include "app/ai/service/gateway_repository.h"
#include "app/ai/service/vault.h"
#include "support/db_fixture.h"
#include "test_util.h"

namespace dv::test {

class KeysDbTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped()) return;
        migrate<ai::Provider, ai::Channel, ai::ChannelAccount, ai::Proxy, ai::AccessToken, ai::AccessTokenTag,
                ai::AccessTokenTagRelation, ai::CallLog>();
        vault = std::make_shared<ai::AesCredentialVault>([] { return std::string("keys-test-master-key-0123456789abcdef"); });
        index = std::make_unique<ai::AccessTokenIndex>();
        repo = std::make_shared<ai::OrmGatewayRepository>(ai::globalDatabase, vault, index.get());
        service = std::make_unique<ai::AccessTokenService>(vault, ai::globalDatabase, index.get());
    }

    // A key row stored as a key save would store it; returns its ID.
    int64_t addKey(const std::string& plain, uint32_t status = 1, int64_t expireAt = 0, const std::string& name = "key",
                   bool sealed = true) {
        ai::AccessToken t;
        t.Name = name;
        t.Token = sealed ? vault->Encrypt(plain) : plain;
        t.Status = status;
        t.ExpireAt = expireAt;
        t.Models = "*";
        db().create(t);
        return t.ID;
    }

    ai::CallLog log(int64_t tokenId, int64_t createdAt, uint32_t success = 1, int64_t costMicro = 0) {
        ai::CallLog l;
        l.RequestId = "req-" + std::to_string(++seq);
        l.AccessTokenId = tokenId;
        l.CreatedAt = createdAt;
        l.UpdatedAt = createdAt;
        l.Success = success;
        l.CostMicroUsd = costMicro;
        l.Cost = static_cast<double>(costMicro) / 1e6;
        l.StatusCode = success == 1 ? 200 : 500;
        return l;
    }

    std::shared_ptr<ai::CredentialVault> vault;
    std::unique_ptr<ai::AccessTokenIndex> index;
    std::shared_ptr<ai::OrmGatewayRepository> repo;
    std::unique_ptr<ai::AccessTokenService> service;
    int seq = 0;
};

using test::errorOf;

}  // namespace dv::test
