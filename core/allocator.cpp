// jemalloc's settings, read once when it starts (before main). Compiled into
// each executable (see CMakeLists.txt): jemalloc looks for this symbol in the
// program, and a MALLOC_CONF in the environment overrides it for a trial.
//
// The background thread gives freed pages back on its own schedule, so no
// request thread pays for a purge and an idle server shrinks without any
// call from here. Dirty pages go back to the system a second after they
// were freed: a burst's memory soon after it ends, while the pages a busy
// server frees and takes again within the second are reused without a
// fault. Muzzy decay 0: a purged page is unmapped at once instead of lazily,
// so what the system counts as resident follows what is kept.
// Eight arenas (jemalloc's default is four a core) and small thread caches
// (blocks up to 256 bytes, at most 8 of a size): an idle thread never gives
// its cache back, so what the I/O threads, loops and workers cached during a
// burst stays resident. Measured on 8 cores: after 20,000 refused bodies,
// 60 s idle, 28 MB against 34.5 MB with the defaults; 60 s after 9,900
// streams 1.95x fresh against 2.56x with caches of 1 KiB and jemalloc's
// slot counts; the relay's rate and c=1 latency unchanged within the noise.
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:8,tcache_max:256,tcache_nslots_small_max:8";
}
