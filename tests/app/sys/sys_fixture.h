#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/sys/service/store.h"
#include "app/sys/service/store_soci.h"

namespace dv::sys::testing {

// A fresh SQLite file with the system tables, installed as the global handle.
class SysDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() /
                ("dorvex-sys-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".db");
        std::filesystem::remove(path_);
        db_ = store::openSoci("sqlite3", "db=" + path_.string());
        store::createSystemTables(*db_, "sqlite3");
        store::set(db_);
    }
    void TearDown() override {
        store::set(nullptr);
        db_.reset();
        std::filesystem::remove(path_);
    }
    int64_t count(const std::string& sql, const std::vector<store::Value>& p = {}) {
        return db_->query(sql, p).at(0).i64(0);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }

    std::filesystem::path path_;
    std::shared_ptr<store::Database> db_;
};

}  // namespace dv::sys::testing
