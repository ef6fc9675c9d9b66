#include "runtime/tests/logcapture_fixture.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "runtime/clock.h"
#include "runtime/log.h"

namespace {
std::mutex g_mu;
std::string g_text;
int g_marks;

void logcapture_cb(int, const char*, const char* text, const char*) {
    std::lock_guard<std::mutex> g(g_mu);
    g_text += text;
}

// The queue counts as empty as soon as the worker took the last line, which
// may not have reached the callback yet: wait for a mark of our own instead.
void drain() {
    char mark[64];
    snprintf(mark, sizeof(mark), "@@logcapture-mark-%d@@\n", ++g_marks);
    if (log_async(0, NULL, "%s", mark) != 0) return;
    for (int i = 0; i < 50000; i++) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            size_t at = g_text.find(mark);
            if (at != std::string::npos) {
                g_text.erase(at, strlen(mark));
                return;
            }
        }
        zolvex::usleep(100);
    }
}
}  // namespace

void logcapture_start() {
    log_init(64000, 0);  // fails harmlessly when already running
    log_setfd(0);
    log_set_callback(logcapture_cb);
}

std::string logcapture_text() {
    drain();
    std::lock_guard<std::mutex> g(g_mu);
    return g_text;
}

void logcapture_clear() {
    drain();
    std::lock_guard<std::mutex> g(g_mu);
    g_text.clear();
}
