/*
 * Gathers log text in a mutex-guarded vector that the logger's callback appends to, so that tests
 * can read it back. Readers poll that vector once a millisecond, up to 5000 times, and return
 * copies. logcap_start has to come first, since it installs the callback.
 */
#include "runtime/tests/logcapture_fixture.h"

#include <mutex>

#include "runtime/clock.h"
#include "runtime/log.h"

namespace {
std::mutex g_mu;
std::vector<std::string> g_lines;

void collect(int, const char*, const char* text, const char*) {
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.emplace_back(text);
}
}  // namespace

void logcap_start() {
    log_init(64000, 0);  // -1 when already running, which is fine
    log_setfd(0);
    log_set_callback(collect);
    // Entries queued earlier get time to drain before the clear, or they would turn up among the
    // new test's lines.
    log_wait_empty(2000);
    logcap_clear();
}

void logcap_clear() {
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.clear();
}

std::vector<std::string> logcap_wait(size_t n) {
    for (int i = 0; i < 5000; i++) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            if (g_lines.size() >= n) return g_lines;
        }
        zolvex::msleep(1);
    }
    std::lock_guard<std::mutex> g(g_mu);
    return g_lines;
}

// Entries are written in order: once a marker queued now comes back, every
// line queued before it has been collected.
std::vector<std::string> logcap_lines() {
    static const char kMarker[] = "-- logcap marker --\n";
    log_async(0, NULL, "%s", kMarker);
    for (int i = 0; i < 5000; i++) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            if (!g_lines.empty() && g_lines.back() == kMarker) {
                // The marker is dropped so that callers see the real lines alone.
                g_lines.pop_back();
                return g_lines;
            }
        }
        zolvex::msleep(1);
    }
    std::lock_guard<std::mutex> g(g_mu);
    return g_lines;
}

std::string logcap_text() {
    std::string s;
    for (const std::string& l : logcap_lines()) s += l;
    return s;
}

void logcap_reset() {
    logcap_lines();
    logcap_clear();
}
