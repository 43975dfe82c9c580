// The wizard prepares the database before it writes any file, so that a
// failed connection leaves nothing behind and the form can be sent again.
#include "core/db/database.h"
#include "core/db/migrate.h"
#include "core/error.h"
#include "initialize/modules.h"
#include "initialize/setup/setup.h"

namespace dv::initialize::setup {

void initializeSetupDatabase(const std::string& adminUsername, const std::string& adminPassword,
                             const config::Database& database) {
    // Every subsystem's tables and the seed hook that takes the administrator.
    registerSchemas();
    std::shared_ptr<db::Database> handle;
    try {
        handle = db::OpenDatabase(database);
    } catch (const std::exception& e) {
        throw Error(std::string("连接数据库: ") + e.what());
    }
    if (!handle) throw Error("获取数据库连接: no connection pool");
    try {
        handle->ping();
    } catch (const std::exception& e) {
        throw Error(std::string("验证数据库连接: ") + e.what());
    }
    handle->setPoolLimits(database.maxIdleConns, database.maxOpenConns);
    db::AdminAccount admin{adminUsername, adminPassword};
    try {
        db::initData(*handle, &admin);
    } catch (const std::exception& e) {
        throw Error(std::string("初始化数据库: ") + e.what());
    }
    // The handle closes here; start-up opens the database again.
}

}  // namespace dv::initialize::setup
