/*
 * Collects log lines in memory so that tests can check them. The logger's callback appends to a
 * mutex-guarded list; a take logs a numbered marker, polls the list for it and hands over what
 * came before.
 */
#include "logcap_fixture.h"

#include <atomic>
#include <mutex>

#include "runtime/clock.h"
#include "runtime/log.h"

namespace {
std::mutex g_mu;
std::vector<std::string> g_lines;
std::atomic<unsigned> g_marker{0};

void capture(int, const char*, const char* text, const char*) {
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.emplace_back(text);
}
}  // namespace

void logcap_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (log_init(1 << 20, 0) == 0) {
            log_setfd(0);
            log_set_callback(capture);
        }
    });
}

std::vector<std::string> logcap_take() {
    logcap_init();
    // The logger keeps order: once our marker is out, so is everything before it.
    std::string marker = "logcap marker " + std::to_string(++g_marker) + "\n";
    log_async(0, NULL, "%s", marker.c_str());
    for (int i = 0; i < 20000; i++) {  // at most ~10 s
        {
            // Held for the scan only, so capture() can append during the sleep.
            std::lock_guard<std::mutex> g(g_mu);
            for (size_t k = 0; k < g_lines.size(); k++) {
                if (g_lines[k] != marker) continue;
                std::vector<std::string> out(g_lines.begin(), g_lines.begin() + (long)k);
                // The marker goes too: with k = 2, two lines are returned and three erased; later
                // ones stay for the next take.
                g_lines.erase(g_lines.begin(), g_lines.begin() + (long)k + 1);
                return out;
            }
        }
        zolvex::usleep(500);
    }
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> out;
    out.swap(g_lines);
    return out;
}

// Counts matching lines, not occurrences: a line holding text twice adds one.
int logcap_count(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) n++;
    return n;
}
