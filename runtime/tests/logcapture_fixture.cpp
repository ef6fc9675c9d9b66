#include "runtime/tests/logcapture_fixture.h"

#include <atomic>
#include <mutex>

#include <stdlib.h>

#include "runtime/clock.h"
#include "runtime/log.h"

namespace {

// A marker line tells the collector that everything logged before it has
// been handed over: the worker writes entries in order.
const char kMarker[] = "\x01logcapture-mark ";

std::mutex g_mu;
std::string g_text;
std::atomic<unsigned> g_marker_seen{0};
std::atomic<unsigned> g_marker_sent{0};

void collect(int, const char*, const char* text, const char*) {
    std::string line(text);
    if (line.compare(0, sizeof(kMarker) - 1, kMarker) == 0) {
        g_marker_seen.store((unsigned)strtoul(line.c_str() + sizeof(kMarker) - 1, NULL, 10));
        return;
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_text += line;
}

}  // namespace

void logcapture_start() {
    log_init(64000, 0);
    log_setfd(0);
    log_set_callback(collect);
}

std::string logcapture_take() {
    unsigned id = ++g_marker_sent;
    if (log_async(0, NULL, "%s%u\n", kMarker, id) == 0) {
        for (int i = 0; i < 10000 && g_marker_seen.load() < id; i++) zolvex::usleep(1000);
    }
    std::lock_guard<std::mutex> g(g_mu);
    std::string out;
    out.swap(g_text);
    return out;
}

int logcapture_count(const std::string& text, const std::string& needle) {
    if (needle.empty()) return 0;
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) n++;
    return n;
}
