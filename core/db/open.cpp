// Opening a database from the `database` section: the type, the connection
// string of each driver and the per-connection settings.
#include "core/db/open.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "config/config.h"
#include "core/db/conn.h"
#include "toolkit/strings.h"

namespace dv::db {

namespace {

std::string trim(std::string_view s) { return std::string(toolkit::trimAsciiSpace(s)); }
bool endsWithDbAnyCase(const std::string& s) { return s.size() >= 3 && toolkit::asciiLower(s.substr(s.size() - 3)) == ".db"; }

// key='value' with backslash escapes: the quoting of libpq and of SOCI's
// MySQL connection strings.
std::string quoteValue(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool isWord(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

// "10s", "500ms", "1m", "30" -> whole seconds (at least 1).
unsigned durationSeconds(const std::string& v) {
    size_t i = 0;
    while (i < v.size() && (std::isdigit(static_cast<unsigned char>(v[i])) || v[i] == '.')) ++i;
    if (i == 0) throw Error("invalid duration \"" + v + "\"");
    double n = std::stod(v.substr(0, i));
    std::string unit = v.substr(i);
    if (unit == "ms") n /= 1000;
    else if (unit == "m") n *= 60;
    else if (unit == "h") n *= 3600;
    else if (!unit.empty() && unit != "s") throw Error("invalid duration \"" + v + "\"");
    return std::max(1u, static_cast<unsigned>(n + 0.999));
}

std::string joinKv(const std::vector<std::pair<std::string, std::string>>& kv) {
    std::string out;
    for (const auto& [k, v] : kv) {
        if (!out.empty()) out.push_back(' ');
        out += k + "=" + quoteValue(v);
    }
    return out;
}

const std::set<std::string>& libpqKeywords() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> out;
        if (PQconninfoOption* opts = PQconndefaults()) {
            for (auto* o = opts; o->keyword; ++o) out.insert(o->keyword);
            PQconninfoFree(opts);
        }
        return out;
    }();
    return keys;
}

}  // namespace

std::string sqliteDSN(const std::string& sqlitePath, const std::string& dbName) {
    std::string p = trim(sqlitePath);
    if (p.empty()) p = trim(dbName);
    if (p.empty()) return "dorvex.db?_busy_timeout=30000";
    if (p.find('?') != std::string::npos || p == ":memory:" || p.rfind("file:", 0) == 0 || endsWithDbAnyCase(p))
        return p;
    return p + ".db";
}

SqliteTarget parseSqliteDSN(const std::string& dsn) {
    SqliteTarget t;
    std::string rest = dsn;
    bool uri = rest.rfind("file:", 0) == 0;
    if (uri) rest = rest.substr(5);
    auto q = rest.find('?');
    std::string query = q == std::string::npos ? "" : rest.substr(q + 1);
    t.path = q == std::string::npos ? rest : rest.substr(0, q);
    if (uri) t.path = percentDecode(t.path);
    size_t pos = 0;
    while (pos <= query.size() && !query.empty()) {
        size_t amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = part.find('=');
        std::string k = percentDecode(part.substr(0, eq));
        std::string v = eq == std::string::npos ? "" : percentDecode(part.substr(eq + 1));
        if (k == "_busy_timeout" || k == "_timeout") {
            try {
                t.busyTimeoutMs = std::max(0, std::stoi(v));
            } catch (...) {
                throw Error("invalid sqlite option " + k + "=" + v);
            }
        } else if (k == "_journal_mode" || k == "_journal") {
            if (!isWord(v)) throw Error("invalid sqlite option " + k + "=" + v);
            t.journalMode = v;
        } else if (k == "_synchronous" || k == "_sync") {
            if (!isWord(v)) throw Error("invalid sqlite option " + k + "=" + v);
            t.synchronous = v;
        } else if (k == "cache") {
            t.sharedCache = v == "shared";
        } else if (k == "mode") {
            if (v == "memory") t.memory = true;
            if (v == "ro") t.readOnly = true;
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    if (t.path == ":memory:" || t.path.empty()) t.memory = true;
    return t;
}

std::string postgresConnInfo(const config::Database& s) {
    std::vector<std::pair<std::string, std::string>> kv;
    auto put = [&](const char* k, const std::string& v) {
        if (!v.empty()) kv.emplace_back(k, v);
    };
    put("host", s.host);
    put("user", s.username);
    put("password", s.password);
    put("dbname", s.dbName);
    put("port", s.port);
    // The options follow the key=value syntax of the connection string; keys
    // libpq does not know are server settings (TimeZone, search_path ...),
    // handed over as -c options so that they take effect per connection.
    std::string runtime;
    const std::string& c = s.config;
    size_t i = 0;
    auto skipWs = [&] {
        while (i < c.size() && std::isspace(static_cast<unsigned char>(c[i]))) ++i;
    };
    while (true) {
        skipWs();
        if (i >= c.size()) break;
        size_t ks = i;
        while (i < c.size() && c[i] != '=' && !std::isspace(static_cast<unsigned char>(c[i]))) ++i;
        std::string key = c.substr(ks, i - ks);
        skipWs();
        if (i >= c.size() || c[i] != '=') throw Error("invalid postgres option \"" + key + "\": missing \"=\"");
        ++i;
        skipWs();
        std::string val;
        if (i < c.size() && c[i] == '\'') {
            ++i;
            bool closed = false;
            while (i < c.size()) {
                if (c[i] == '\\' && i + 1 < c.size()) {
                    val.push_back(c[i + 1]);
                    i += 2;
                } else if (c[i] == '\'') {
                    ++i;
                    closed = true;
                    break;
                } else {
                    val.push_back(c[i++]);
                }
            }
            if (!closed) throw Error("invalid postgres option \"" + key + "\": unterminated quote");
        } else {
            while (i < c.size() && !std::isspace(static_cast<unsigned char>(c[i]))) val.push_back(c[i++]);
        }
        if (key.empty()) throw Error("invalid postgres options");
        if (libpqKeywords().count(key)) {
            if (key == "options") {
                if (!runtime.empty()) runtime.push_back(' ');
                runtime.append(val);
            } else {
                kv.emplace_back(key, val);
            }
        } else {
            std::string esc;
            for (char ch : val) {
                if (ch == ' ' || ch == '\\') esc.push_back('\\');
                esc.push_back(ch);
            }
            if (!runtime.empty()) runtime.push_back(' ');
            runtime.append("-c ").append(key).append("=").append(esc);
        }
    }
    if (!runtime.empty()) kv.emplace_back("options", runtime);
    return joinKv(kv);
}

MysqlTarget mysqlTarget(const config::Database& s) {
    MysqlTarget t;
    std::vector<std::pair<std::string, std::string>> kv;
    auto put = [&](const char* k, const std::string& v) {
        if (!v.empty()) kv.emplace_back(k, v);
    };
    put("host", s.host);
    std::string port = trim(s.port);
    if (!port.empty()) {
        if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            throw Error("invalid port \"" + s.port + "\"");
        kv.emplace_back("port", port);
    }
    put("user", s.username);
    put("password", s.password);
    put("dbname", s.dbName);
    std::string opts = s.config;
    while (!opts.empty() && opts.front() == '?') opts.erase(0, 1);
    std::string charset = "utf8mb4";
    size_t pos = 0;
    while (pos < opts.size()) {
        size_t amp = opts.find('&', pos);
        std::string part = opts.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        pos = amp == std::string::npos ? opts.size() : amp + 1;
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string k = percentDecode(part.substr(0, eq));
        std::string v = eq == std::string::npos ? "" : percentDecode(part.substr(eq + 1));
        if (k == "charset") {
            charset = v.substr(0, v.find(','));
        } else if (k == "collation") {
            if (!isWord(v)) throw Error("invalid mysql option collation=" + v);
            t.collation = v;
        } else if (k == "timeout") {
            kv.emplace_back("connect_timeout", std::to_string(durationSeconds(v)));
        } else if (k == "readTimeout") {
            kv.emplace_back("read_timeout", std::to_string(durationSeconds(v)));
        } else if (k == "writeTimeout") {
            kv.emplace_back("write_timeout", std::to_string(durationSeconds(v)));
        } else if (k == "parseTime" || k == "loc" || k == "allowNativePasswords" || k == "multiStatements" ||
                   k == "interpolateParams" || k == "tls" || k == "maxAllowedPacket" || k == "clientFoundRows" ||
                   k == "columnsWithAlias" || k == "rejectReadOnly" || k == "checkConnLiveness" ||
                   k == "allowCleartextPasswords" || k == "allowOldPasswords" || k == "strict") {
            // Client-side settings of other drivers: times are stored as
            // integers here and rows are always counted as matched.
        } else {
            // Anything else is a server variable for the session.
            bool ident = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
            });
            if (!ident) throw Error("invalid mysql option \"" + k + "\"");
            t.sessionVars.emplace_back(k, v);
        }
    }
    if (!isWord(charset)) throw Error("invalid mysql option charset=" + charset);
    kv.emplace_back("charset", charset);
    t.charset = charset;
    t.connect = joinKv(kv);
    return t;
}

namespace {

// Process-wide SQLite settings, only possible before SQLite starts (when
// something else started it first, its defaults stay):
// - no memory statistics: they take one process-wide mutex on every
//   allocation, which serialises all connections (opening one parses the
//   whole schema), and nothing here reads them;
// - multi-thread mode: the pool hands a connection to one thread at a time,
//   so the lock SQLite takes on every call of a connection and statement
//   (dozens per call-log row: one per bound value) guards nothing;
// - statement journals in memory: a multi-row insert inside a transaction
//   keeps the pages it changes in one, and past SQLite's default of 64 KiB
//   (a batch of a few hundred call logs) it went to a temporary file, a
//   write system call per page and per page number. A journal holds only
//   the pages its one statement changed. No bound: SQLite allocates a
//   bound as the journal's one piece (at 8 MiB the allocator gave it back
//   on every free and each statement faulted its pages in again), and a
//   1 MiB bound made an update of 12 MB of rows fail with "database or
//   disk is full" when the journal went to its file.
constexpr int kStatementJournalInMemory = -1;

// The default file layer with one change for write-ahead logs: SQLite writes
// each frame as its 24-byte header and then its page, two system calls per
// page written (a call-log flush writes dozens of frames). A short write is
// held back and goes out with the next write when that one follows on
// directly, so a frame is one write. Anything else done with the file sends
// the held bytes first, so a sync, a read or the file's size never misses
// them; SQLite writes a frame's two parts one right after the other, so
// nothing stays held once a frame is written.
namespace walwrites {
using namespace sqlite_api;

constexpr int kHeld = 64;  // at most a frame's or the log's header

struct File {
    sqlite3_file base;  // methods below
    sqlite3_file* real;  // the default layer's file, right after this one
    sqlite3_int64 heldAt;
    int held;
    unsigned char head[kHeld];
    unsigned char* joined;  // header and page, written as one
    int joinedSize;
};

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs vfs;

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int sendHeld(File* f) {
    if (f->held == 0) return SQLITE_OK;
    const int n = f->held;
    f->held = 0;
    return f->real->pMethods->xWrite(f->real, f->head, n, f->heldAt);
}

int write(sqlite3_file* pf, const void* data, int amt, sqlite3_int64 at) {
    File* f = of(pf);
    if (f->held > 0 && at == f->heldAt + f->held) {
        const int total = f->held + amt;
        if (total > f->joinedSize) {
            unsigned char* grown = static_cast<unsigned char*>(sqlite3_realloc(f->joined, total));
            if (!grown) return SQLITE_IOERR_NOMEM;
            f->joined = grown;
            f->joinedSize = total;
        }
        std::memcpy(f->joined, f->head, static_cast<size_t>(f->held));
        std::memcpy(f->joined + f->held, data, static_cast<size_t>(amt));
        const sqlite3_int64 from = f->heldAt;
        f->held = 0;
        return f->real->pMethods->xWrite(f->real, f->joined, total, from);
    }
    if (int rc = sendHeld(f); rc != SQLITE_OK) return rc;
    if (amt <= kHeld) {
        std::memcpy(f->head, data, static_cast<size_t>(amt));
        f->held = amt;
        f->heldAt = at;
        return SQLITE_OK;
    }
    return f->real->pMethods->xWrite(f->real, data, amt, at);
}

int close(sqlite3_file* pf) {
    File* f = of(pf);
    int rc = sendHeld(f);
    int closed = f->real->pMethods->xClose(f->real);
    sqlite3_free(f->joined);
    f->joined = nullptr;
    return rc != SQLITE_OK ? rc : closed;
}

// The other methods: the held bytes first, then the default layer's own.
template <auto M, class... A>
int after(sqlite3_file* pf, A... a) {
    File* f = of(pf);
    if (int rc = sendHeld(f); rc != SQLITE_OK) return rc;
    return (f->real->pMethods->*M)(f->real, a...);
}

int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return after<&sqlite3_io_methods::xRead>(f, p, n, at); }
int truncate(sqlite3_file* f, sqlite3_int64 n) { return after<&sqlite3_io_methods::xTruncate>(f, n); }
int sync(sqlite3_file* f, int flags) { return after<&sqlite3_io_methods::xSync>(f, flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* n) { return after<&sqlite3_io_methods::xFileSize>(f, n); }
int lock(sqlite3_file* f, int l) { return after<&sqlite3_io_methods::xLock>(f, l); }
int unlock(sqlite3_file* f, int l) { return after<&sqlite3_io_methods::xUnlock>(f, l); }
int reserved(sqlite3_file* f, int* out) { return after<&sqlite3_io_methods::xCheckReservedLock>(f, out); }
int control(sqlite3_file* f, int op, void* arg) { return after<&sqlite3_io_methods::xFileControl>(f, op, arg); }
int sectorSize(sqlite3_file* f) { return of(f)->real->pMethods->xSectorSize(of(f)->real); }
int characteristics(sqlite3_file* f) { return of(f)->real->pMethods->xDeviceCharacteristics(of(f)->real); }
int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return after<&sqlite3_io_methods::xShmMap>(f, region, size, extend, out);
}
int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    return after<&sqlite3_io_methods::xShmLock>(f, offset, n, flags);
}
void shmBarrier(sqlite3_file* f) {
    sendHeld(of(f));
    of(f)->real->pMethods->xShmBarrier(of(f)->real);
}
int shmUnmap(sqlite3_file* f, int deleteFlag) { return after<&sqlite3_io_methods::xShmUnmap>(f, deleteFlag); }
int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return after<&sqlite3_io_methods::xFetch>(f, at, n, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return after<&sqlite3_io_methods::xUnfetch>(f, at, p); }

const sqlite3_io_methods methods = {3,        close,    read,     write,      truncate,        sync,
                                    fileSize, lock,     unlock,   reserved,   control,         sectorSize,
                                    characteristics, shmMap, shmLock, shmBarrier, shmUnmap, fetch, unfetch};

size_t realOffset() { return (sizeof(File) + 15) & ~size_t{15}; }

// Logs get the wrapper; every other file is the default layer's own, opened
// in place.
int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* pf, int flags, int* outFlags) {
    if (!(flags & SQLITE_OPEN_WAL)) return realVfs->xOpen(realVfs, name, pf, flags, outFlags);
    File* f = of(pf);
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(pf) + realOffset());
    f->held = 0;
    f->joined = nullptr;
    f->joinedSize = 0;
    f->base.pMethods = nullptr;
    int rc = realVfs->xOpen(realVfs, name, f->real, flags, outFlags);
    // The wrapper forwards the third version's methods.
    if (rc == SQLITE_OK && f->real->pMethods && f->real->pMethods->iVersion < 3) {
        f->real->pMethods->xClose(f->real);
        rc = SQLITE_CANTOPEN;
    }
    if (rc == SQLITE_OK) f->base.pMethods = &methods;
    return rc;
}

// Made the default before the first connection opens.
void install() {
    realVfs = sqlite3_vfs_find(nullptr);
    if (!realVfs || realVfs->iVersion < 1) return;
    vfs = *realVfs;
    vfs.pNext = nullptr;
    vfs.zName = "dorvex-wal";
    vfs.szOsFile = static_cast<int>(realOffset() + static_cast<size_t>(realVfs->szOsFile));
    vfs.xOpen = open;
    sqlite3_vfs_register(&vfs, 1);
}
}  // namespace walwrites

void configureSqliteOnce() {
    static std::once_flag once;
    // (SOCI's header declares the SQLite API inside namespace sqlite_api.)
    std::call_once(once, [] {
        sqlite_api::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite_api::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
        sqlite_api::sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory);
        // Last: looking up the default file layer starts SQLite, after
        // which the settings above would be refused.
        walwrites::install();
    });
}

}  // namespace

std::shared_ptr<Database> OpenDatabase(const config::Database& s) {
    auto impl = std::make_unique<Database::Impl>();
    impl->logger.level = parseLogMode(s.logMode);
    std::string type = toolkit::asciiLower(trim(s.dbType));
    if (type.empty() || type == "sqlite") {
        impl->dialect = Dialect::SQLite;
        configureSqliteOnce();
        SqliteTarget t = parseSqliteDSN(sqliteDSN(s.sqlitePath, s.dbName));
        if (t.path.find('"') != std::string::npos) throw Error("sqlite path must not contain a double quote");
        impl->memory = t.memory;
        impl->writeTurn.timeout = std::chrono::milliseconds(t.busyTimeoutMs);
        std::string cs = "db=\"" + (t.memory ? std::string(":memory:") : t.path) + "\"";
        cs += " timeout=" + std::to_string((t.busyTimeoutMs + 999) / 1000);
        if (t.sharedCache) cs += " shared_cache=true";
        if (t.readOnly) cs += " readonly=true";
        impl->opener = [cs, t]() {
            auto sess = std::make_unique<soci::session>(*soci::factory_sqlite3(), cs);
            *sess << ("PRAGMA busy_timeout = " + std::to_string(t.busyTimeoutMs));
            if (!t.memory && !t.readOnly) {
                std::string mode = t.journalMode.empty() ? "WAL" : t.journalMode;
                std::string got;
                *sess << ("PRAGMA journal_mode = " + mode), soci::into(got);
            }
            if (!t.synchronous.empty()) *sess << ("PRAGMA synchronous = " + t.synchronous);
            return sess;
        };
    } else if (type == "mysql") {
        if (s.dbName.empty()) throw Error("database configuration error: db-name cannot be empty");
        impl->dialect = Dialect::MySQL;
        MysqlTarget t = mysqlTarget(s);
        impl->opener = [t]() {
            auto sess = std::make_unique<soci::session>(*soci::factory_mysql(), t.connect);
            if (!t.collation.empty()) *sess << ("SET NAMES " + t.charset + " COLLATE " + t.collation);
            for (const auto& [k, v] : t.sessionVars) {
                std::string val = isWord(v) ? v : quoteValue(v);
                *sess << ("SET SESSION " + quoteIdent(Dialect::MySQL, k).substr(0) + " = " + val);
            }
            return sess;
        };
    } else if (type == "postgres" || type == "postgresql") {
        if (s.dbName.empty()) throw Error("database configuration error: db-name cannot be empty");
        impl->dialect = Dialect::Postgres;
        std::string info = postgresConnInfo(s);
        impl->opener = [info]() { return std::make_unique<soci::session>(*soci::factory_postgresql(), info); };
    } else {
        throw Error("unsupported database type: " + s.dbType);
    }

    // Connect now, so that a server that cannot be reached fails the open.
    std::unique_ptr<Conn> first;
    try {
        first = std::make_unique<Conn>(impl->dialect, impl->opener(), &impl->logger, impl->writerLock());
    } catch (const soci::soci_error& e) {
        std::string m = e.get_error_message();
        while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
        throw Error(m);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    first->idleSince = std::chrono::steady_clock::now();
    impl->openCount = 1;
    impl->idle.push_back(std::move(first));
    return std::make_shared<Database>(std::move(impl));
}

}  // namespace dv::db
