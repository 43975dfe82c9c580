// Two administration requests at once, where one's refusal or effect rests
// on a row the other writes: the first is held between its checks and its
// writes while the second comes in, and what is left must be what one of
// the two orders leaves.
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/ai/service/write_seam.h"
#include "gateway_admin_support.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/lock_waits.h"

namespace dv::test {
namespace {

using nlohmann::json;

// Holds the first write at its checked point; counts the second's arrivals
// at the locks it would take.
class HeldWrite {
public:
    // Each name gains a step suffix: a held "channel/save" stops at "channel/save:checked", and a
    // second "provider/delete" is counted at "provider/delete:locking". The hook is installed last
    // because writes may call it from then on, and it reads the members filled above.
    HeldWrite(const std::string& held, std::vector<std::string> second) {
        held_.step = held + ":checked";
        for (const auto& write : second) second_.insert(write + ":locking");
        ai::writeSeam().hold = [this](std::string_view step) {
            held_.at(step);
            if (second_.count(std::string(step))) ++locking_;
        };
    }
    // Releases before unhooking, so that no write stays blocked at the held step. The hook
    // captures `this`, so the request threads must be joined before this object goes.
    ~HeldWrite() {
        held_.release.release();
        ai::writeSeam().hold = nullptr;
    }
    bool holding() const { return held_.taken; }
    bool secondAtItsLocks() const { return locking_ > 0; }
    void release() { held_.release.release(); }

private:
    HeldStep held_;
    std::set<std::string> second_;
    // Atomic because the writes raise it while the test thread polls it.
    std::atomic<int> locking_{0};
};

// Builds the rows a case needs through the same administration requests that the races use, and
// offers short forms of the requests that several cases share.
class GatewayAdminRaces : public GatewayAdminTest {
protected:
    // An id stays 0 until a setup step creates its row. Both request threads share one Rows by
    // reference, which works because only the setup changes it.
    struct Rows {
        std::string n;  // unique to the case
        int64_t provider = 0, proxy = 0, channel = 0, account = 0, key = 0, tag = 0;
    };

    // The id is read back by name, so the name must not be in use by an earlier case.
    int64_t makeProxy(const std::string& name) {
        saveOk("proxy", {{"name", name}, {"host", "proxy.example.com"}, {"port", 8080}});
        return only<ai::Proxy>("name = '" + name + "'").ID;
    }
    int64_t makeTag(const std::string& name) {
        saveOk("token-tag", {{"name", name}});
        return only<ai::AccessTokenTag>("name = '" + name + "'").ID;
    }
    // Needs keyReady first: the key asks for model "m1", which an account of the channel has to
    // offer. Without `tag` the body has no tagIds at all.
    Envelope saveKey(const Rows& r, std::optional<int64_t> tag = std::nullopt) {
        json body = {{"name", r.n}, {"channelId", idText(r.channel)}, {"models", "m1"}};
        if (tag) body["tagIds"] = {idText(*tag)};
        return post("token/save", body);
    }
    // Provider, channel and an account serving every model.
    void keyReady(Rows& r) {
        r.provider = makeProvider(r.n);
        r.channel = makeChannel(r.provider, r.n);
        r.account = makeAccount(r.channel, r.n, "sk-upstream");
    }
    // The delete routes take a list, so even a single row is sent as a list of one id.
    Envelope deleting(const std::string& resource, int64_t id) {
        return post(resource + "/delete", {{"ids", {idText(id)}}});
    }
    // Needs both r.key and r.tag, which only the setup withKeyAndTag fills.
    Envelope tagging(const Rows& r) {
        return post("token/update-tags", {{"id", idText(r.key)}, {"tagIds", {idText(r.tag)}}});
    }
    template <class T>
    int64_t count(const std::string& where, int64_t id) {
        // `where` holds one placeholder, which takes `id`; checks by name therefore query the
        // database directly.
        return db().query<T>().where(where, id).count();
    }
};

// Each case sends the first request, stops it after its checks, lets the second in until it is
// finished or waiting, then releases the first. The answers, the number of route invalidations and
// the rows left must all fit one order of the two.
TEST_P(GatewayAdminRaces, ASecondRequestBetweenTheFirstsCheckAndWriteGetsWhatAnOrderGives) {
    // `write` must name the write that `send` causes, or the hold never takes effect and the case
    // fails.
    struct Request {
        std::string write;
        std::function<Envelope(Rows&)> send;
    };
    struct Case {
        const char* name;
        std::function<void(Rows&)> setup;
        Request first;                          // held between its checks and its writes
        std::vector<std::string> secondWrites;  // the second request's writes, whose locks it waits at
        std::function<Envelope(Rows&)> second;
        std::string firstAnswer, secondAnswer;  // "" for success, else the refusal
        int routeInvalidations;                 // the successes that clear the relay's routes
        std::function<void(const Rows&)> rows;
    };
    // The save lambdas are shared by both orders of a pair, so the two cases differ only in which
    // request is held.
    auto channelSave = [this](Rows& r) {
        return post("channel/save", {{"providerId", idText(r.provider)}, {"name", r.n}});
    };
    auto channelSaveViaProxy = [this](Rows& r) {
        return post("channel/save", {{"providerId", idText(r.provider)}, {"proxyId", idText(r.proxy)}, {"name", r.n}});
    };
    auto accountSave = [this](Rows& r) {
        return post("channel-account/save",
                    {{"channelId", idText(r.channel)}, {"name", r.n}, {"apiKey", "sk-upstream"}, {"models", "*"}});
    };
    auto withProvider = [this](Rows& r) { r.provider = makeProvider(r.n); };
    auto withChannel = [this](Rows& r) {
        r.provider = makeProvider(r.n);
        r.channel = makeChannel(r.provider, r.n);
    };
    // Wraps keyReady so that it can serve as a setup step.
    auto withAccount = [this](Rows& r) { keyReady(r); };
    auto withTag = [this](Rows& r) {
        keyReady(r);
        r.tag = makeTag(r.n);
    };
    auto withKeyAndTag = [this](Rows& r) {
        keyReady(r);
        auto e = saveKey(r);
        // A failed ASSERT leaves only this lambda; the loop below looks for the failure before it
        // goes on.
        ASSERT_TRUE(e.ok()) << e.raw;
        r.key = only<ai::AccessToken>("name = '" + r.n + "'").ID;
        r.tag = makeTag(r.n);
    };
    const std::string missingTag = "API 密钥关联的标签不存在";

    // Most cases come in pairs with the order swapped. Where a save comes first, the delete of the
    // row it refers to is refused; where that delete comes first, the save is refused for the
    // missing row. Tag and key deletes are different: they succeed and must take the tag relations
    // with them.
    const Case cases[] = {
        {"channel save, then provider delete", withProvider, {"channel/save", channelSave}, {"provider/delete"},
         [&](Rows& r) { return deleting("provider", r.provider); }, "", "供应商仍有关联渠道，不能删除", 1,
         [&](const Rows& r) {
             // The provider must outlive the refused delete, as the new channel refers to it.
             EXPECT_EQ(count<ai::Provider>("id = ?", r.provider), 1);
             EXPECT_EQ(count<ai::Channel>("provider_id = ?", r.provider), 1);
         }},
        {"provider delete, then channel save", withProvider,
         {"provider/delete", [&](Rows& r) { return deleting("provider", r.provider); }}, {"channel/save"}, channelSave,
         "", "渠道关联的供应商不存在", 1,
         [&](const Rows& r) {
             // Neither row may be left; a channel here would point at a provider that no longer
             // exists.
             EXPECT_EQ(count<ai::Provider>("id = ?", r.provider), 0);
             EXPECT_EQ(count<ai::Channel>("provider_id = ?", r.provider), 0);
         }},
        {"channel save through a proxy, then proxy delete",
         [&](Rows& r) {
             withProvider(r);
             r.proxy = makeProxy(r.n);
         },
         {"channel/save", channelSaveViaProxy}, {"proxy/delete"}, [&](Rows& r) { return deleting("proxy", r.proxy); },
         "", "代理仍有关联渠道，不能删除", 1,
         [&](const Rows& r) {
             // The same rule by way of proxy_id: the refused delete keeps the proxy that the
             // channel uses.
             EXPECT_EQ(count<ai::Proxy>("id = ?", r.proxy), 1);
             EXPECT_EQ(count<ai::Channel>("proxy_id = ?", r.proxy), 1);
         }},
        {"proxy delete, then channel save through it",
         [&](Rows& r) {
             withProvider(r);
             r.proxy = makeProxy(r.n);
         },
         {"proxy/delete", [&](Rows& r) { return deleting("proxy", r.proxy); }}, {"channel/save"}, channelSaveViaProxy,
         "", "渠道关联的代理不存在", 1,
         [&](const Rows& r) {
             // The save had named a proxy that was still there when the delete began, yet no
             // channel may remain.
             EXPECT_EQ(count<ai::Proxy>("id = ?", r.proxy), 0);
             EXPECT_EQ(count<ai::Channel>("proxy_id = ?", r.proxy), 0);
         }},
        {"account save, then channel delete", withChannel, {"channel-account/save", accountSave}, {"channel/delete"},
         [&](Rows& r) { return deleting("channel", r.channel); }, "", "渠道仍有关联账户，不能删除", 1,
         [&](const Rows& r) {
             // Both rows stay, since the account was saved before the channel delete could look
             // for accounts.
             EXPECT_EQ(count<ai::Channel>("id = ?", r.channel), 1);
             EXPECT_EQ(count<ai::ChannelAccount>("channel_id = ?", r.channel), 1);
         }},
        {"channel delete, then account save", withChannel,
         {"channel/delete", [&](Rows& r) { return deleting("channel", r.channel); }}, {"channel-account/save"},
         accountSave, "", "关联渠道不存在", 1,
         [&](const Rows& r) {
             // An account left here would belong to a deleted channel.
             EXPECT_EQ(count<ai::Channel>("id = ?", r.channel), 0);
             EXPECT_EQ(count<ai::ChannelAccount>("channel_id = ?", r.channel), 0);
         }},
        // The key save has read the account that offers its model; the
        // channel is emptied of accounts and deleted before the key is written.
        {"key save, then the channel's account and the channel deleted", withAccount,
         {"token/save", [&](Rows& r) { return saveKey(r); }}, {"channel-account/delete", "channel/delete"},
         [&](Rows& r) {
             // This second request is two deletes. The account delete must succeed, and its EXPECT
             // is here because only the channel delete's answer is returned for comparison. Both
             // write names are listed, so arriving at the locks of either one counts.
             auto e = deleting("channel-account", r.account);
             EXPECT_TRUE(e.ok()) << e.raw;
             return deleting("channel", r.channel);
         },
         "", "渠道仍有关联 API 密钥，不能删除", 1,
         [&](const Rows& r) {
             // The channel survives because of the key, although its account is gone. The one
             // invalidation expected comes from the account delete: key saves count 0 in the other
             // cases, and the channel delete is refused.
             EXPECT_EQ(count<ai::Channel>("id = ?", r.channel), 1);
             EXPECT_EQ(count<ai::AccessToken>("channel_id = ?", r.channel), 1);
         }},
        {"key tag update, then tag delete", withKeyAndTag, {"token/update-tags", [&](Rows& r) { return tagging(r); }},
         {"token-tag/delete"}, [&](Rows& r) { return deleting("token-tag", r.tag); }, "", "", 0,
         [&](const Rows& r) {
             // Both requests succeed, so the delete has to remove the relation that the update
             // wrote just before. A delete that did not wait would look too early and leave that
             // relation behind.
             EXPECT_EQ(count<ai::AccessTokenTag>("id = ?", r.tag), 0);
             EXPECT_EQ(count<ai::AccessTokenTagRelation>("tag_id = ?", r.tag), 0);
         }},
        {"tag delete, then key tag update", withKeyAndTag,
         {"token-tag/delete", [&](Rows& r) { return deleting("token-tag", r.tag); }}, {"token/update-tags"},
         [&](Rows& r) { return tagging(r); }, "", missingTag, 0,
         [&](const Rows& r) { EXPECT_EQ(count<ai::AccessTokenTagRelation>("access_token_id = ?", r.key), 0); }},
        {"key save with a tag, then tag delete", withTag, {"token/save", [&](Rows& r) { return saveKey(r, r.tag); }},
         {"token-tag/delete"}, [&](Rows& r) { return deleting("token-tag", r.tag); }, "", "", 0,
         [&](const Rows& r) {
             // The key itself stays and only its relation to the tag goes. The key is looked up by
             // name because this setup never fills r.key.
             EXPECT_EQ(db().query<ai::AccessToken>().where("name = ?", r.n).count(), 1);
             EXPECT_EQ(count<ai::AccessTokenTagRelation>("tag_id = ?", r.tag), 0);
         }},
        {"tag delete, then key save with it", withTag,
         {"token-tag/delete", [&](Rows& r) { return deleting("token-tag", r.tag); }}, {"token/save"},
         [&](Rows& r) { return saveKey(r, r.tag); }, "", missingTag, 0,
         [&](const Rows& r) {
             // The refusal must cover the whole save: a key stored without its tag would be half a
             // request.
             EXPECT_EQ(db().query<ai::AccessToken>().where("name = ?", r.n).count(), 0);
             EXPECT_EQ(count<ai::AccessTokenTagRelation>("tag_id = ?", r.tag), 0);
         }},
        {"key tag update, then key delete", withKeyAndTag, {"token/update-tags", [&](Rows& r) { return tagging(r); }},
         {"token/delete"}, [&](Rows& r) { return deleting("token", r.key); }, "", "", 0,
         [&](const Rows& r) {
             // Deleting the key has to take the relation that the held update was about to write.
             EXPECT_EQ(count<ai::AccessToken>("id = ?", r.key), 0);
             EXPECT_EQ(count<ai::AccessTokenTagRelation>("access_token_id = ?", r.key), 0);
         }},
        {"key edit with a tag, then key delete", withKeyAndTag,
         {"token/save",
          [&](Rows& r) {
              // With the id in the body the save edits the existing key, and it writes the key's
              // tags in the same request.
              return post("token/save", {{"id", idText(r.key)}, {"name", r.n}, {"channelId", idText(r.channel)},
                                         {"models", "m1"}, {"tagIds", {idText(r.tag)}}});
          }},
         {"token/delete"}, [&](Rows& r) { return deleting("token", r.key); }, "", "", 0,
         [&](const Rows& r) {
             // Checks both tables, as the held edit writes to both and neither row may outlive the
             // delete or come back after it.
             EXPECT_EQ(count<ai::AccessToken>("id = ?", r.key), 0);
             EXPECT_EQ(count<ai::AccessTokenTagRelation>("access_token_id = ?", r.key), 0);
         }},
        {"key delete, then key tag update", withKeyAndTag,
         {"token/delete", [&](Rows& r) { return deleting("token", r.key); }}, {"token/update-tags"},
         [&](Rows& r) { return tagging(r); }, "", "record not found", 0,
         [&](const Rows& r) { EXPECT_EQ(count<ai::AccessTokenTagRelation>("access_token_id = ?", r.key), 0); }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rows r;
        // Gives "race1", "race2" and so on, so the rows that one case leaves do not clash with the
        // names of the next.
        r.n = "race" + std::to_string(++round);
        c.setup(r);
        // Stops the whole test when a setup step failed, as the requests would then run with ids
        // that are still 0.
        if (HasFatalFailure()) return;
        // Read after the setup, whose own saves may clear routes too, so that only the two racing
        // requests are counted.
        const uint64_t before = invalidations();
        Envelope first, second;
        std::atomic<bool> secondDone{false};
        // Stays false when the first request never reached its held step, since the second is then
        // not sent; the ASSERT below reports both situations.
        bool secondLetIn = false;
        {
            // The block ends the hold before anything is asserted. Both threads are joined inside
            // it, because the hook uses `hold` and destroying a thread that is still joinable ends
            // the program.
            HeldWrite hold(c.first.write, c.secondWrites);
            std::thread a([&] { first = c.first.send(r); });
            if (eventually([&] { return hold.holding(); })) {
                // Started only while the first is held, which fixes the order: its checks are done
                // and its writes are not.
                std::thread b([&] {
                    second = c.second(r);
                    secondDone = true;
                });
                // Done already, or waiting for the first's locks.
                secondLetIn = eventually(
                    [&] { return secondDone || (hold.secondAtItsLocks() && someoneWaitsForALock(db(), kind())); });
                // Must come before the join: the second may be waiting for locks that the first
                // gives up only after it is released.
                hold.release();
                b.join();
            }
            // Repeats the release for the path on which the first was not seen in time; if it
            // arrived late it would block, and the join below would never return.
            hold.release();
            a.join();
        }
        ASSERT_TRUE(secondLetIn) << "the first was not held, or the second neither finished nor waited; first: "
                                 << first.raw << " second: " << second.raw;
        // An empty `refusal` asks for success; any other text must equal the message exactly, so a
        // refusal for a different reason fails as well.
        auto expectAnswer = [](const Envelope& e, const std::string& refusal, const char* which) {
            if (refusal.empty())
                EXPECT_TRUE(e.ok()) << which << ": " << e.raw;
            else
                EXPECT_EQ(e.msg, refusal) << which << ": " << e.raw;
        };
        expectAnswer(first, c.firstAnswer, "first");
        expectAnswer(second, c.secondAnswer, "second");
        // One too many fails just like one too few: with `before` at 5 and 1 expected, the counter
        // must read 6, so a refused request must not clear the routes.
        EXPECT_EQ(invalidations(), before + c.routeInvalidations);
        // Runs after both threads have ended, so it sees the final rows.
        c.rows(r);
    }
}

DV_ALL_DATABASES(GatewayAdminRaces);

}  // namespace
}  // namespace dv::test
