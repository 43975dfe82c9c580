// Start-up: open the configured database, apply the pool limits, migrate and
// seed; any failure ends the process.
#include "config/config.h"
#include "core/db/db.h"
#include "core/log.h"
#include "initialize/initialize.h"
#include "initialize/modules.h"

namespace dv::initialize {

void initDatabase() {
    auto cfg = config::get();
    config::Database section = cfg ? cfg->database : config::Database{};
    registerSchemas();
    std::shared_ptr<db::Database> handle;
    try {
        handle = db::OpenDatabase(section);
    } catch (const std::exception& e) {
        log::panic("database start error", {{"error", e.what()}});
    }
    handle->setPoolLimits(section.maxIdleConns, section.maxOpenConns);
    try {
        db::initData(*handle);
    } catch (const std::exception& e) {
        log::panic("database initialization error", {{"error", e.what()}});
    }
    db::setDB(std::move(handle));
}

}  // namespace dv::initialize
