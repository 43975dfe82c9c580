#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "core/db/db.h"
#include "core/db/prepared.h"
#include "core/db/string_list.h"
#include "support/db_fixture.h"
#include "toolkit/time.h"

namespace db = dv::db;
using dv::test::DbKind;

namespace {

struct Item : db::MODEL {
    std::string Name;
    std::string Code;
    uint32_t Status = 0;
    int64_t Sort = 0;
    bool Hidden = false;
    bool Visible = false;  // column default true
    int64_t Big = 0;
    double Price = 0;
    std::string Body;

    static const db::Table<Item>& table() {
        static const auto t = db::Table<Item>("dv_test_item")
                                   .model()
                                   .col(&Item::Name, "name", {.size = 80, .notNull = true, .index = true})
                                   .col(&Item::Code, "code", {.size = 50, .notNull = true, .unique = true})
                                   .col(&Item::Status, "status", {.type = db::Type::SmallInt, .notNull = true, .def = "1"})
                                   .col(&Item::Sort, "sort", {.type = db::Type::Int, .notNull = true, .def = "0"})
                                   .col(&Item::Hidden, "hidden", {.notNull = true, .def = "false", .emit = db::Emit::Always})
                                   .col(&Item::Visible, "visible", {.notNull = true, .def = "true"})
                                   .col(&Item::Big, "big", {.type = db::Type::BigInt, .notNull = true, .def = "0"})
                                   .col(&Item::Price, "price", {.type = db::Type::Decimal, .precision = 18, .scale = 6, .notNull = true, .def = "0"})
                                   .col(&Item::Body, "body", {.emit = db::Emit::Never});
        return t;
    }
};

// A link table without MODEL and with a composite key.
struct Link : db::Record {
    int64_t AId = 0;
    int64_t BId = 0;
    int64_t CreatedAt = 0;
    std::string Note;
    static const db::Table<Link>& table() {
        static const auto t = db::Table<Link>("dv_test_link")
                                  .col(&Link::AId, "a_id", {.type = db::Type::Id, .primaryKey = true, .index = true})
                                  .col(&Link::BId, "b_id", {.type = db::Type::Id, .primaryKey = true, .index = true})
                                  .col(&Link::CreatedAt, "created_at", {.type = db::Type::BigInt, .notNull = true})
                                  .col(&Link::Note, "note", {.size = 100});
        return t;
    }
};

// Text from outside the server, cut to its column on write.
struct Agent : db::MODEL {
    std::string Seen;
    static const db::Table<Agent>& table() {
        static const auto t =
            db::Table<Agent>("dv_test_agent").model().col(&Agent::Seen, "seen", {.size = 4, .clip = true, .notNull = true});
        return t;
    }
};

// Two generations of one table: the second adds a column and an index.
struct GenV1 : db::MODEL {
    std::string Title;
    static const db::Table<GenV1>& table() {
        static const auto t = db::Table<GenV1>("dv_test_gen").model().col(&GenV1::Title, "title", {.size = 20, .notNull = true});
        return t;
    }
};
struct GenV2 : db::MODEL {
    std::string Title;
    int64_t Weight = 0;
    std::string Tag;
    static const db::Table<GenV2>& table() {
        static const auto t = db::Table<GenV2>("dv_test_gen")
                                  .model()
                                  .col(&GenV2::Title, "title", {.size = 60, .notNull = true})
                                  .col(&GenV2::Weight, "weight", {.type = db::Type::Int, .notNull = true, .def = "7", .index = true})
                                  .col(&GenV2::Tag, "tag", {.size = 30, .notNull = true});
        return t;
    }
};

// A view record: the item and a joined column.
struct ItemView : Item {
    std::string LinkNote;
    static const db::Table<ItemView>& table() {
        static const auto t = Item::table().extend<ItemView>().col(&ItemView::LinkNote, "link_note", {.expr = "l.note"});
        return t;
    }
};

Item item(std::string name, std::string code) {
    Item i;
    static_cast<db::MODEL&>(i) = db::NewModel({7, "alice"});
    i.Name = std::move(name);
    i.Code = std::move(code);
    return i;
}

std::string tag(const char* prefix, int i) {
    std::string s(prefix);
    s.append(std::to_string(i));
    return s;
}

class DbRecord : public dv::test::DbTest {};

TEST_P(DbRecord, MigrationIsIdempotentAcrossRestarts) {
    migrate<Item, Link>();
    auto a = item("a", "A");
    db().create(a);
    migrate<Item, Link>();
    reopen();
    migrate<Item, Link>();
    EXPECT_EQ(db().query<Item>().count(), 1);
    EXPECT_EQ(db().getById<Item>(a.ID).Name, "a");
}

TEST_P(DbRecord, AddedColumnIsMigratedAndDataKept) {
    migrate<GenV1>();
    GenV1 v1;
    v1.ID = db::GetId();
    v1.Title = "first";
    db().create(v1);
    reopen();
    migrate<GenV2>();
    auto row = db().getById<GenV2>(v1.ID);
    EXPECT_EQ(row.Title, "first");
    EXPECT_EQ(row.Weight, 7);
    EXPECT_EQ(row.Tag, "");
    GenV2 v2;
    v2.Title = std::string(50, 'x');  // the widened column holds it
    v2.Tag = "t";
    db().create(v2);
    EXPECT_EQ(db().getById<GenV2>(v2.ID).Title, std::string(50, 'x'));
    migrate<GenV2>();  // and again, nothing left to do
}

TEST_P(DbRecord, DefaultsAndZeroValuesOnInsert) {
    migrate<Item>();
    const int64_t before = dv::toolkit::getNowUnixMilli();
    auto a = item("a", "A");
    a.Visible = false;  // default true, but false is what was written
    a.Status = 0;       // takes the default 1
    a.Sort = 0;
    db().create(a);
    const int64_t after = dv::toolkit::getNowUnixMilli();
    auto got = db().getById<Item>(a.ID);
    EXPECT_FALSE(got.Visible);
    EXPECT_EQ(got.Status, 1u);
    EXPECT_EQ(got.Sort, 0);
    EXPECT_EQ(a.Status, 1u);  // the record carries what was stored
    // The record is stamped when made and the insert stamps its update time
    // later: a millisecond may pass between the two.
    EXPECT_GE(got.CreatedAt, before);
    EXPECT_GE(got.UpdatedAt, got.CreatedAt);
    EXPECT_LE(got.UpdatedAt, after);

    auto b = item("b", "B");
    b.Visible = true;
    b.Hidden = true;
    b.Status = 2;
    db().create(b);
    got = db().getById<Item>(b.ID);
    EXPECT_TRUE(got.Visible);
    EXPECT_TRUE(got.Hidden);
    EXPECT_EQ(got.Status, 2u);
}

TEST_P(DbRecord, SixtyFourBitValuesRoundTrip) {
    migrate<Item>();
    auto a = item("a", "A");
    a.Big = (int64_t{1} << 40) + 12345;  // well above 2^31
    a.Price = 123456.654321;
    a.CreatedId = 9007199254740993;  // above 2^53: exact through text
    db().create(a);
    auto got = db().getById<Item>(a.ID);
    EXPECT_EQ(got.ID, a.ID);
    EXPECT_GT(got.ID, int64_t{1} << 31);
    EXPECT_EQ(got.Big, a.Big);
    EXPECT_EQ(got.CreatedId, 9007199254740993);
    EXPECT_NEAR(got.Price, 123456.654321, 1e-9);
    auto sums = db().raw<int64_t, int64_t>("SELECT SUM(big), COUNT(*) FROM dv_test_item WHERE big > ?", int64_t{1} << 33);
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_EQ(std::get<0>(sums[0]), a.Big);
    EXPECT_EQ(std::get<1>(sums[0]), 1);
}

TEST_P(DbRecord, SoftDeleteHidesRowsFromEveryBuiltStatement) {
    migrate<Item>();
    auto a = item("a", "A"), b = item("b", "B"), c = item("c", "C");
    db().create(a);
    db().create(b);
    db().create(c);
    EXPECT_EQ(db().deleteByIds<Item>({a.ID}), 1);
    EXPECT_EQ(db().deleteByIds<Item>({a.ID}), 0);  // twice: no row, no error

    EXPECT_EQ(db().query<Item>().count(), 2);
    EXPECT_EQ(db().query<Item>().all().size(), 2u);
    EXPECT_THROW(db().getById<Item>(a.ID), db::RecordNotFound);
    try {
        db().getById<Item>(a.ID);
    } catch (const dv::Error& e) {
        EXPECT_STREQ(e.what(), "record not found");
    }
    EXPECT_EQ(db().getByIds<Item>({a.ID, b.ID}).size(), 1u);
    // An OR of conditions still sees live rows only.
    auto ors = db().query<Item>().where("name = ?", "a").orWhere("name = ?", "b").all();
    ASSERT_EQ(ors.size(), 1u);
    EXPECT_EQ(ors[0].Name, "b");
    // Updates leave the deleted row alone.
    Item upd;
    upd.ID = a.ID;
    upd.Name = "changed";
    EXPECT_EQ(db().update(upd), 0);
    EXPECT_EQ(db().query<Item>().whereEq("id", a.ID).update({{"name", "x"}}), 0);
    EXPECT_FALSE(db::Exist<Item>([&](auto& q) { q.whereEq("code", "A"); }));
    EXPECT_TRUE(db::Exist<Item>([&](auto& q) { q.whereEq("code", "B"); }));
    // Aliased queries qualify the condition by the alias.
    EXPECT_EQ(db().query<Item>().alias("i").where("i.name IN ?", std::vector<std::string>{"a", "b"}).count(), 1);

    // Unscoped sees it, unchanged but for the mark.
    auto raw = db().query<Item>().unscoped().whereEq("id", a.ID).first();
    EXPECT_EQ(raw.Name, "a");
    EXPECT_GT(raw.DeletedAt, 0);
    EXPECT_EQ(raw.UpdatedAt, a.UpdatedAt);
    // Several at once share one mark; deleted ones are not marked again.
    EXPECT_EQ(db().deleteByIds<Item>({a.ID, b.ID, c.ID}), 2);
    auto marks = db().raw<int64_t>("SELECT DISTINCT deleted_at FROM dv_test_item WHERE id IN ?", std::vector<int64_t>{b.ID, c.ID});
    EXPECT_EQ(marks.size(), 1u);
    // A real delete when unscoped.
    EXPECT_EQ(db().query<Item>().unscoped().whereEq("id", a.ID).remove(), 1);
    EXPECT_EQ(db().query<Item>().unscoped().count(), 2);
    // No conditions: refused.
    EXPECT_THROW(db().query<Item>().remove(), dv::Error);
    EXPECT_THROW(db().query<Item>().update({{"name", "all"}}), dv::Error);
    Item noId;
    EXPECT_THROW(db().update(noId), dv::Error);
}

TEST_P(DbRecord, UpdatesReportMatchedRowsAndStampUpdatedAt) {
    migrate<Item>();
    auto a = item("a", "A");
    a.UpdatedAt = 1;
    db().create(a);
    // Matched rows count even when nothing changes: the same on all three.
    EXPECT_EQ(db().query<Item>().whereEq("id", a.ID).update({{"name", "a"}}), 1);
    EXPECT_GT(db().getById<Item>(a.ID).UpdatedAt, 1);
    EXPECT_EQ(db().query<Item>().where("id = ? AND status = ?", a.ID, 2).update({{"status", 1}}), 0);
    EXPECT_EQ(db().query<Item>().whereEq("id", a.ID).update({{"big", db::expr("big + ?", 5)}}), 1);
    EXPECT_EQ(db().getById<Item>(a.ID).Big, 5);
    // Non-zero fields only; updateColumns writes zero values too.
    Item part;
    part.ID = a.ID;
    part.Sort = 9;
    EXPECT_EQ(db().update(part), 1);
    auto got = db().getById<Item>(a.ID);
    EXPECT_EQ(got.Name, "a");
    EXPECT_EQ(got.Sort, 9);
    part.Sort = 0;
    EXPECT_EQ(db().updateColumns(part, {"sort", "hidden"}), 1);
    EXPECT_EQ(db().getById<Item>(a.ID).Sort, 0);
    // A record with nothing but its key still stamps the update time.
    db().exec("UPDATE dv_test_item SET updated_at = 7 WHERE id = ?", a.ID);
    Item keyOnly;
    keyOnly.ID = a.ID;
    EXPECT_EQ(db().update(keyOnly), 1);
    EXPECT_GT(db().getById<Item>(a.ID).UpdatedAt, 7);
    // Nothing to write at all (no update time either): the rows it matches.
    migrate<Link>();
    Link l;
    l.AId = 1;
    l.BId = 2;
    db().create(l);
    EXPECT_EQ(db().query<Link>().whereEq("a_id", 1).update({}), 1);
    EXPECT_EQ(db().query<Link>().whereEq("a_id", 9).update({}), 0);
    // An unstamped update writes only what it names; the live-row rule holds.
    db().exec("UPDATE dv_test_item SET updated_at = 7 WHERE id = ?", a.ID);
    EXPECT_EQ(db().query<Item>().whereEq("id", a.ID).unstamped().update({{"name", "quiet"}}), 1);
    got = db().getById<Item>(a.ID);
    EXPECT_EQ(got.Name, "quiet");
    EXPECT_EQ(got.UpdatedAt, 7);
    db().deleteByIds<Item>({a.ID});
    EXPECT_EQ(db().query<Item>().whereEq("id", a.ID).unstamped().update({{"name", "gone"}}), 0);
}

// The rows as the update left them, from the same statement: an expression
// evaluated by the database, the stamped update time, the guard's condition.
TEST_P(DbRecord, UpdateReturningAnswersTheWrittenRows) {
    migrate<Item>();
    auto a = item("a", "A");
    a.Big = 2;
    db().create(a);
    auto guarded = [&] { return db().query<Item>().where("id = ? AND status = ?", a.ID, 1); };
    if (!db::canReturnUpdated(db().dialect())) {
        EXPECT_THROW(guarded().updateReturning({{"status", 2}}), dv::Error);
        return;
    }
    auto rows = guarded().updateReturning({{"status", 2}, {"big", db::expr("big + ?", 5)}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ID, a.ID);
    EXPECT_EQ(rows[0].Name, "a");
    EXPECT_EQ(rows[0].Status, 2u);
    EXPECT_EQ(rows[0].Big, 7);
    auto stored = db().getById<Item>(a.ID);
    EXPECT_EQ(rows[0].UpdatedAt, stored.UpdatedAt);
    EXPECT_EQ(stored.Big, 7);
    // The condition no longer holds: nothing written, nothing answered.
    EXPECT_TRUE(guarded().updateReturning({{"status", 2}}).empty());
    EXPECT_EQ(db().getById<Item>(a.ID).Big, 7);
    // Inside a transaction, rolled back with it.
    EXPECT_THROW(db().transaction([&](db::Tx& tx) {
        EXPECT_EQ(tx.query<Item>().whereEq("id", a.ID).updateReturning({{"name", "b"}}).at(0).Name, "b");
        throw dv::Error("roll back");
    }),
                 dv::Error);
    EXPECT_EQ(db().getById<Item>(a.ID).Name, "a");
}

TEST_P(DbRecord, InsertOrIgnoreAndUpsertBehaveAlike) {
    migrate<Item, Link>();
    Link l{{}, 1, 2, 0, "first"};
    EXPECT_EQ(db().insertOrIgnore(l), 1);
    Link dup{{}, 1, 2, 0, "second"};
    EXPECT_EQ(db().insertOrIgnore(dup), 0);
    std::vector<Link> many{{{}, 1, 2, 0, "x"}, {{}, 1, 3, 0, "y"}, {{}, 1, 4, 0, "z"}};
    EXPECT_EQ(db().insertOrIgnore(many), 2);
    EXPECT_EQ(db().query<Link>().count(), 3);
    EXPECT_EQ(db().query<Link>().where("a_id = ? AND b_id = ?", 1, 2).first().Note, "first");

    Link up{{}, 1, 2, 0, "upserted"};
    db().upsert(up);
    Link fresh{{}, 5, 6, 0, "new"};
    db().upsert(fresh);
    EXPECT_EQ(db().query<Link>().where("a_id = ? AND b_id = ?", 1, 2).first().Note, "upserted");
    EXPECT_EQ(db().query<Link>().count(), 4);

    // A unique index other than the key: a conflicting plain insert fails
    // with the database's error, insert-or-ignore skips it.
    auto a = item("a", "SAME");
    db().create(a);
    auto b = item("b", "SAME");
    EXPECT_THROW(db().create(b), dv::Error);
    EXPECT_EQ(db().insertOrIgnore(b), 0);
    auto c = item("c", "SAME");
    c.Sort = 42;
    db().upsert(c, {"code"}, {"sort", "updated_at"});
    auto got = db().query<Item>().whereEq("code", "SAME").first();
    EXPECT_EQ(got.ID, a.ID);
    EXPECT_EQ(got.Sort, 42);
    EXPECT_EQ(got.Name, "a");
}

TEST_P(DbRecord, MultiRowInsertBeyondTheParameterLimit) {
    migrate<Item>();
    // 14 columns x 5000 rows = 70000 parameters: above every dialect's limit.
    std::vector<Item> rows;
    for (int i = 0; i < 5000; ++i) rows.push_back(item(tag("n", i), tag("c", i)));
    db().createBatch(rows);
    EXPECT_EQ(db().query<Item>().count(), 5000);
    std::vector<int64_t> ids;
    for (auto& r : rows) ids.push_back(r.ID);
    EXPECT_EQ(db().getByIds<Item>(ids).size(), 5000u);  // IN lists are split too
    // A filter's own list of 70,000 IDs (most of them absent) is not.
    std::vector<int64_t> wide = ids;
    for (int64_t i = 1; i <= 65000; ++i) wide.push_back(-i);
    EXPECT_EQ(db().query<Item>().whereIn("id", wide).count(), 5000);
    EXPECT_EQ(db().deleteByIds<Item>(ids), 5000);
}

TEST_P(DbRecord, MultiRowInsertStoresWhatSingleInsertsStore) {
    migrate<Item>();
    // Text that a bulk path must escape, numbers at the edges of their
    // columns and of double's digits.
    const std::string longBody(3000, 'x');
    struct Case {
        const char* name;
        const char* body;
        double price;
        int64_t big;
    };
    const Case cases[] = {
        {"tab\there", "line\nbreak\r\nand a lone \r", 0.1, INT64_MAX},
        {"back\\slash \\N \\.", "\\.\n\\", 1e-7, INT64_MIN + 1},  // COPY's null and end markers, escaped
        {"quotes ' \" `", R"({"a":[1,2.5],"b":"x\ty\\n","c":null})", 1.0000005, -1},
        {"", "", 0, 0},
        {"\u4E2D\u6587 \u00FCn\u00EFc\u00F6d\u00E9 \U0001F389", "%s %d ? :p1 $1", 123456789012.123456, 1},
        {"trailing space ", longBody.c_str(), -0.5, int64_t{1} << 53},
    };
    std::vector<Item> rows;
    for (int i = 0; i < 2100; ++i) {
        const Case& c = cases[i % std::size(cases)];
        auto r = item(c.name, tag("c", i));
        r.Body = c.body;
        r.Price = c.price;
        r.Big = c.big;
        r.Sort = i;
        r.Hidden = i % 2 == 0;
        r.Visible = i % 3 == 0;
        r.Status = i % 4 == 0 ? 0 : 2;  // 0 takes the column default
        r.CreatedAt = i % 5 == 0 ? 0 : 1700000000000 + i;
        rows.push_back(std::move(r));
    }
    auto stored = [&] {
        std::vector<std::vector<std::optional<std::string>>> out;
        db().fetch(db().query<Item>().unscoped().orderBy("id").selectStmt(), Item::table().columns().size(),
                   [&](const db::Row& r) {
                       auto& row = out.emplace_back();
                       for (size_t i = 0; i < r.size(); ++i)
                           row.push_back(r.at(i) ? std::optional<std::string>(std::string(*r.at(i))) : std::nullopt);
                   });
        return out;
    };
    for (auto& r : rows) db().create(r);  // stamps and IDs stay in the records
    auto one = stored();
    ASSERT_EQ(one.size(), rows.size());
    db().exec("DELETE FROM dv_test_item");
    // Two batches, so that a statement kept from the first runs again with
    // the second one's values.
    std::vector<Item> first(rows.begin(), rows.begin() + 1050), second(rows.begin() + 1050, rows.end());
    db().createBatch(first);
    db().createBatch(second);
    auto bulk = stored();
    ASSERT_EQ(bulk.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(bulk[i], one[i]) << "row " << i;
}

TEST_P(DbRecord, RefusedMultiRowInsertKeepsNothingAndTheConnectionGoesOn) {
    migrate<Item>();
    auto taken = item("taken", "dup");
    db().create(taken);
    for (size_t n : {3, 40, 1500}) {  // a statement, a COPY, kept chunks
        std::vector<Item> rows;
        for (size_t i = 0; i + 1 < n; ++i) rows.push_back(item("n", tag("ok", static_cast<int>(i))));
        rows.push_back(item("n", "dup"));
        EXPECT_THROW(db().createBatch(rows), dv::Error) << n;
        EXPECT_EQ(db().query<Item>().count(), 1) << n;
        // The same connection takes the next batch.
        rows.back().Code = "free";
        for (auto& r : rows) r.ID = 0;
        db().createBatch(rows);
        EXPECT_EQ(db().query<Item>().count(), static_cast<int64_t>(n) + 1) << n;
        db().exec("DELETE FROM dv_test_item WHERE code <> ?", "dup");
    }
}

// A refused batch inside a transaction takes the transaction back with it;
// a caller that catches the error and goes on gets an error, never a write
// outside the transaction.
TEST_P(DbRecord, RefusedBatchInsideATransactionEndsIt) {
    migrate<Item>();
    auto taken = item("taken", "dup");
    db().create(taken);
    auto refused = [] { return std::vector<Item>{item("n", "free"), item("n", "dup")}; };
    EXPECT_THROW(db().transaction([&](db::Tx& tx) {
        auto first = item("first", "first");
        tx.create(first);
        auto rows = refused();
        tx.createBatch(rows);
    }),
                 dv::Error);
    EXPECT_EQ(db().query<Item>().count(), 1);
    if (kind() != DbKind::MySQL) {  // MySQL takes back the refused statement alone
        EXPECT_THROW(db().transaction([&](db::Tx& tx) {
            auto first = item("first", "first");
            tx.create(first);
            auto rows = refused();
            EXPECT_THROW(tx.createBatch(rows), dv::Error);
            auto after = item("after", "after");
            tx.create(after);
        }),
                     dv::Error);
        EXPECT_EQ(db().query<Item>().count(), 1);
    }
    db().transaction([&](db::Tx& tx) {
        auto next = item("next", "next");
        tx.create(next);
    });
    EXPECT_EQ(db().query<Item>().count(), 2);
}

TEST_P(DbRecord, SubstringFilterEscapesWildcards) {
    migrate<Item>();
    for (auto [n, c] : std::vector<std::pair<std::string, std::string>>{
             {"50% off", "1"}, {"500 off", "2"}, {"a_b", "3"}, {"axb", "4"}, {"back\\slash", "5"}, {"it's", "6"}}) {
        auto i = item(n, c);
        db().create(i);
    }
    auto names = [&](std::string_view kw) {
        auto rows = db().query<Item>().whereLike("name", kw).orderBy("code").all();
        std::vector<std::string> out;
        for (auto& r : rows) out.push_back(r.Name);
        return out;
    };
    EXPECT_EQ(names("0%"), std::vector<std::string>{"50% off"});
    EXPECT_EQ(names("a_"), std::vector<std::string>{"a_b"});
    EXPECT_EQ(names("\\"), std::vector<std::string>{"back\\slash"});
    EXPECT_EQ(names("'"), std::vector<std::string>{"it's"});
    EXPECT_EQ(names("off").size(), 2u);
}

TEST_P(DbRecord, ClippedColumnsTakeLongTextCutBetweenCharacters) {
    migrate<Agent>();
    Agent a;
    static_cast<db::MODEL&>(a) = db::NewModel({7, std::string(60, 'n')});  // created_by holds 50
    a.Seen = "ab\u4E2D\u6587\u5B57";                                     // five characters, eleven bytes
    db().create(a);
    auto got = db().getById<Agent>(a.ID);
    EXPECT_EQ(got.Seen, "ab\u4E2D\u6587");
    EXPECT_EQ(got.CreatedBy, std::string(50, 'n'));
    a.Seen = "x\xFF\xFEyzw";  // bytes that are not UTF-8 are replaced, not refused
    db().update(a);
    EXPECT_EQ(db().getById<Agent>(a.ID).Seen, "x\uFFFDyz");
    db().query<Agent>().whereEq("id", a.ID).update({{"seen", "0123456789"}});
    EXPECT_EQ(db().getById<Agent>(a.ID).Seen, "0123");

    // A batch cuts each text as a single insert does, whether the text is
    // kept whole, cut where it lies or made anew (ten rows: a COPY on
    // PostgreSQL, kept statements on SQLite).
    struct Case {
        std::string seen, stored;
    };
    const Case cases[] = {
        {"0123456789", "0123"}, {"abcd", "abcd"}, {"ab\u4E2D\u6587\u5B57", "ab\u4E2D\u6587"},
        {"x\xFF\xFEyzw", "x\uFFFDyz"}, {"", ""},
    };
    std::vector<Agent> batch;
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            Agent b;
            static_cast<db::MODEL&>(b) = db::NewModel({7, "bob"});
            b.Seen = c.seen;
            batch.push_back(std::move(b));
        }
    db().createBatch(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(db().getById<Agent>(batch[i].ID).Seen, cases[i % std::size(cases)].stored) << "row " << i;
        EXPECT_EQ(batch[i].Seen, cases[i % std::size(cases)].seen) << "the record keeps its own text, row " << i;
    }
}

TEST_P(DbRecord, PagingRules) {
    migrate<Item>();
    for (int i = 0; i < 25; ++i) {
        auto it = item(tag("n", i), tag("c", 100 + i));
        db().create(it);
    }
    struct Case {
        int64_t searchCount, page, pageSize;
        int64_t wantTotal, wantPage, wantSize;
        size_t wantRows;
    };
    for (const auto& c : std::vector<Case>{{0, 0, -5, 25, 1, 10, 10},
                                           {0, 3, 10, 25, 3, 10, 5},
                                           {0, 9, 10, 25, 9, 10, 0},
                                           {1, 2, 20, 0, 2, 20, 5},
                                           {0, 1, 100, 25, 1, 100, 25},
                                           // (page - 1) x pageSize past 64 bits: still past the end.
                                           {0, INT64_MAX, 2, 25, INT64_MAX, 2, 0},
                                           {0, 3037000501, 3037000501, 25, 3037000501, 3037000501, 0}}) {
        db::PageInfo info{c.searchCount, c.page, c.pageSize};
        auto r = db().query<Item>().orderBy("code").page(info);
        EXPECT_EQ(r.Total, c.wantTotal) << c.page;
        EXPECT_EQ(r.Page, c.wantPage);
        EXPECT_EQ(r.PageSize, c.wantSize);
        EXPECT_EQ(r.Records.size(), c.wantRows) << c.page << "/" << c.pageSize;
    }
    auto second = db().query<Item>().orderBy("code").page({0, 2, 10});
    EXPECT_EQ(second.Records.front().Code, "c110");
    // Nothing matches: total 0, an empty list, and no fetch.
    int fetches = 0;
    auto q = db().query<Item>().whereEq("name", "none");
    auto none = db::CallPage<Item, db::Query<Item>>(
        q, {}, [](db::Query<Item>& x) { return x.count(); },
        [&](db::Query<Item>&, int64_t, int64_t) {
            ++fetches;
            return std::vector<Item>{};
        });
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(nlohmann::ordered_json(none).dump(), R"({"total":0,"page":1,"pageSize":10,"records":[]})");
}

TEST_P(DbRecord, ViewRecordsAndJoins) {
    migrate<Item, Link>();
    auto a = item("a", "A");
    db().create(a);
    Link l{{}, a.ID, 9, 0, "joined"};
    db().create(l);
    auto rows = db().query<ItemView>().alias("i").join("LEFT JOIN dv_test_link l ON l.a_id = i.id").all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Name, "a");
    EXPECT_EQ(rows[0].LinkNote, "joined");
    EXPECT_GT(l.CreatedAt, 0);  // stamped on insert
    auto codes = db().query<Item>().orderBy("code").pluck<std::string>("code");
    EXPECT_EQ(codes, std::vector<std::string>{"A"});
    auto b = item("b", "B");
    b.Status = 2;
    db().create(b);
    auto c = item("c", "C");
    db().create(c);
    db().deleteByIds<Item>({c.ID});
    auto byStatus = db().query<Item>().groupBy("status").orderBy("status").select<uint32_t, int64_t>("status, COUNT(*)");
    ASSERT_EQ(byStatus.size(), 2u);
    EXPECT_EQ(byStatus[0], std::make_tuple(1u, int64_t{1}));  // the deleted one is not counted
    EXPECT_EQ(byStatus[1], std::make_tuple(2u, int64_t{1}));
    EXPECT_THROW(db().query<Item>().alias("i").whereEq("id", a.ID).update({{"name", "x"}}), dv::Error);
}

// Inside a transaction a refused statement takes back only its own changes,
// also when it changed more pages than SQLite keeps in memory to undo them.
TEST_P(DbRecord, RefusedStatementInsideATransactionKeepsTheOtherWrites) {
    if (kind() == dv::test::DbKind::Postgres) GTEST_SKIP() << "a failed statement aborts the whole transaction";
    migrate<Item>();
    const std::string body(3000, 'b');
    std::vector<Item> before;
    for (int i = 0; i < 4000; ++i) {
        before.push_back(item(tag("name", i), tag("old", i)));
        before.back().Body = body;
    }
    db().createBatch(before);
    db().transaction([&](db::Tx& tx) {
        auto kept = item("kept", "kept");
        tx.create(kept);
        // Changes every row (12 MB of them), then runs into the unique code
        // of the last one.
        EXPECT_THROW(tx.exec("UPDATE dv_test_item SET body = ?, code = CASE WHEN code = ? THEN ? ELSE code END", "",
                             "old3999", "kept"),
                     dv::Error);
        auto last = item("last", "last");
        tx.create(last);
    });
    EXPECT_EQ(db().query<Item>().count(), 4002);
    EXPECT_EQ(db().query<Item>().where("body = ?", body).count(), 4000);
}

TEST_P(DbRecord, TransactionsCommitOrRollBack) {
    migrate<Item>();
    auto a = item("a", "A");
    db().transaction([&](db::Tx& tx) { tx.create(a); });
    EXPECT_EQ(db().query<Item>().count(), 1);
    EXPECT_THROW(db().transaction([&](db::Tx& tx) {
        auto b = item("b", "B");
        tx.create(b);
        throw dv::Error("stop");
    }),
                 dv::Error);
    EXPECT_EQ(db().query<Item>().count(), 1);
    // A failing statement inside rolls back the whole transaction.
    EXPECT_THROW(db().transaction([&](db::Tx& tx) {
        auto c = item("c", "C");
        tx.create(c);
        auto dup = item("d", "A");
        tx.create(dup);
    }),
                 dv::Error);
    EXPECT_EQ(db().query<Item>().count(), 1);
}

// A read kept prepared on its connection sees every commit since its last
// run, whichever connection made it, and takes new values each time.
TEST_P(DbRecord, PreparedReadRunsAgainWithNewValues) {
    migrate<Item>();
    auto names = [&](int64_t minSort, const db::Value& code) {
        db::Stmt st;
        st.append("SELECT name FROM dv_test_item WHERE sort >= ? AND code = COALESCE(?, code) ORDER BY sort",
                  {minSort, code});
        std::vector<std::string> out;
        db::fetchPrepared(db(), st, 1, [&](const db::Row& r) { out.emplace_back(*r.at(0)); });
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(0, nullptr), V{});
    auto a = item("a", "A");
    a.Sort = 1;
    db().create(a);
    EXPECT_EQ(names(0, nullptr), V{"a"});
    db().transaction([&](db::Tx& tx) {
        auto b = item("b", "B");
        b.Sort = 2;
        tx.create(b);
    });
    EXPECT_EQ(names(0, nullptr), (V{"a", "b"}));
    EXPECT_EQ(names(2, nullptr), V{"b"});
    // A value of another kind prepares the text again.
    EXPECT_EQ(names(0, "A"), V{"a"});
    EXPECT_EQ(names(0, nullptr), (V{"a", "b"}));
    // Several connections at once, each with its own copy.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (names(2, nullptr) != V{"b"}) ++wrong;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    db().exec("DELETE FROM dv_test_item WHERE code = ?", "B");
    EXPECT_EQ(names(0, nullptr), V{"a"});
}

TEST_P(DbRecord, PreparedReadsInsideATransaction) {
    migrate<Item>();
    for (const char* code : {"A", "B", "C"}) {
        auto i = item(std::string("n") + code, code);
        db().create(i);
    }
    db().transaction([&](db::Tx& tx) {
        auto extra = item("nD", "D");
        tx.create(extra);
        // A list filled up with its last value, as a fixed-length text is:
        // each row once, the one written in this transaction among them.
        for (int run = 0; run < 2; ++run) {
            auto rows = db::allPrepared(
                tx, tx.query<Item>().whereIn("code", std::vector<std::string>{"D", "A", "A", "A"}).orderBy("code"));
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0].Name, "nA");
            EXPECT_EQ(rows[1].Name, "nD");
        }
        EXPECT_EQ(db::firstPrepared(tx, tx.query<Item>().whereEq("code", "C")).Name, "nC");
        EXPECT_THROW(db::firstPrepared(tx, tx.query<Item>().whereEq("code", "Z")), db::RecordNotFound);
    });
}

DV_ALL_DATABASES(DbRecord);

// JSON rules of the records need no database.
TEST(DbJson, BaseRecordNamesAndOmissions) {
    Item i;
    static_cast<db::MODEL&>(i) = db::NewModel({42, "bob"});
    i.UpdatedAt = i.CreatedAt;
    i.DeletedAt = 5;
    i.Name = "n";
    i.Body = "secret";
    nlohmann::json j = i;
    EXPECT_EQ(j["id"], std::to_string(i.ID));
    EXPECT_EQ(j["createdId"], "42");
    EXPECT_EQ(j["createdBy"], "bob");
    EXPECT_EQ(j["createdAt"], i.CreatedAt);
    EXPECT_EQ(j["updatedAt"], i.UpdatedAt);
    EXPECT_FALSE(j.contains("updatedBy"));
    EXPECT_FALSE(j.contains("deletedAt"));
    EXPECT_FALSE(j.contains("body"));
    EXPECT_FALSE(j.contains("status"));
    EXPECT_EQ(j["hidden"], false);  // always present

    Item back;
    db::fromJson(nlohmann::json::parse(R"({"ID":"77","NAME":"x","status":2,"deletedAt":9,"unknown":1,"body":"b"})"), back);
    EXPECT_EQ(back.ID, 77);
    EXPECT_EQ(back.Name, "x");
    EXPECT_EQ(back.Status, 2u);
    EXPECT_EQ(back.DeletedAt, 0);
    EXPECT_EQ(back.Body, "");
    for (const char* bad : {R"({"id":77})", R"({"id":"abc"})", R"({"name":5})", R"({"id":"99999999999999999999"})"}) {
        Item x;
        EXPECT_THROW(db::fromJson(nlohmann::json::parse(bad), x), dv::Error) << bad;
    }
}

// Every kind of member: lists, IDs left out when zero, a JSON-only member.
struct Listed : db::MODEL {
    std::vector<std::string> Args;
    int64_t OwnerID = 0;
    std::vector<int64_t> TagIDs;
    static const db::Table<Listed>& table() {
        static const auto t = db::Table<Listed>("dv_test_listed")
                                  .model()
                                  .col(&Listed::Args, "args", {.emit = db::Emit::Always})
                                  .col(&Listed::OwnerID, "owner_id", {.type = db::Type::Id})
                                  .jsonOnly(&Listed::TagIDs, "tagIds", db::Emit::OmitEmpty, true);
        return t;
    }
};

TEST(DbJson, TextWrittenStraightIsTheTreesDump) {
    using OJson = nlohmann::ordered_json;
    auto both = [](const auto& rec, bool replace) {
        std::string text;
        db::appendJsonText(text, rec, replace);
        auto handler = replace ? nlohmann::json::error_handler_t::replace : nlohmann::json::error_handler_t::strict;
        return std::pair{text, OJson(rec).dump(-1, ' ', false, handler)};
    };
    const std::string invalid = "a\xff\xc3(b";
    const std::vector<std::string> texts = {"", "plain", "q\"uote\\back/slash", "ctl\x01\x1f\t\n\r\b\f", "\xe4\xb8\xad\xf0\x9f\x98\x80", invalid};
    const std::vector<double> prices = {0, 12.5, -3.25, 1e-7, 1e21, 100, 0.1 + 0.2};
    for (size_t k = 0; k < texts.size(); ++k) {
        Item i = item(texts[k], texts[(k + 1) % texts.size()]);
        i.ID = k == 0 ? 0 : 9007199254740993 + static_cast<int64_t>(k);
        i.Status = static_cast<uint32_t>(k);
        i.Sort = -static_cast<int64_t>(k);
        i.Hidden = k % 2 == 1;
        i.Visible = k % 3 == 0;
        i.Big = k == 0 ? 0 : INT64_MIN + static_cast<int64_t>(k);
        i.Price = prices[k % prices.size()];
        i.UpdatedBy = texts[(k + 2) % texts.size()];
        ItemView v;
        static_cast<Item&>(v) = i;
        v.LinkNote = texts[(k + 3) % texts.size()];
        Listed l;
        static_cast<db::MODEL&>(l) = i;
        l.Args = {texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(k)};
        l.OwnerID = k % 2 == 0 ? 0 : i.ID;
        l.TagIDs.assign(k % 3, 7);
        for (bool replace : {true, false}) {
            const std::string what = "case " + std::to_string(k) + (replace ? " replacing" : " strict");
            auto check = [&](const auto& rec) {
                try {
                    auto [text, dumped] = both(rec, replace);
                    EXPECT_EQ(text, dumped) << what;
                } catch (const nlohmann::json::type_error&) {
                    // Refused by the strict handler: by both ways alike.
                    std::string text;
                    EXPECT_THROW(db::appendJsonText(text, rec, replace), nlohmann::json::type_error) << what;
                    EXPECT_THROW((void)OJson(rec).dump(), nlohmann::json::type_error) << what;
                    EXPECT_FALSE(replace) << what;
                }
            };
            check(i);
            check(v);
            check(l);
        }
    }
}

TEST(DbJson, NormalDisableAndPageOffset) {
    EXPECT_EQ(db::NormalDisable(0), 1u);
    EXPECT_EQ(db::NormalDisable(1), 1u);
    EXPECT_EQ(db::NormalDisable(3), 1u);
    EXPECT_EQ(db::NormalDisable(2), 2u);
    auto [p, s, o] = db::PageInfo{0, 0, -5}.PageOffset();
    EXPECT_EQ(p, 1);
    EXPECT_EQ(s, 10);
    EXPECT_EQ(o, 0);
    EXPECT_EQ(std::get<2>(db::PageInfo{0, 3, 20}.PageOffset()), 40);
    db::PageInfo info = nlohmann::json::parse(R"({"PAGE":2,"pagesize":5,"other":"x"})").get<db::PageInfo>();
    EXPECT_EQ(info.Page, 2);
    EXPECT_EQ(info.PageSize, 5);
}

}  // namespace
