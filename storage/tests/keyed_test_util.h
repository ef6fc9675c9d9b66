// Helpers shared by the keyed-structure tests: captured log lines and a
// scratch directory for file-backed stores.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/log.h"
#include "storage/vectpool.h"

namespace keyed_test {

inline std::mutex& log_mu() {
    static std::mutex m;
    return m;
}

inline std::vector<std::string>& log_lines() {
    static std::vector<std::string> v;
    return v;
}

inline void log_cb(int, const char*, const char* text, const char*) {
    std::lock_guard<std::mutex> g(log_mu());
    log_lines().emplace_back(text);
}

// Starts the logger once per process and forgets what it saw so far.
inline void log_start() {
    log_init(64000, 0);
    log_set_callback(log_cb);
    log_wait_empty(5000);
    std::lock_guard<std::mutex> g(log_mu());
    log_lines().clear();
}

// Waits (bounded) for a line containing `needle`.
inline bool log_seen(const char* needle, int timeout_ms = 5000) {
    for (int waited = 0;; waited += 2) {
        {
            std::lock_guard<std::mutex> g(log_mu());
            for (const std::string& l : log_lines())
                if (l.find(needle) != std::string::npos) return true;
        }
        if (waited >= timeout_ms) return false;
        log_wait_empty(100);
        zolvex::msleep(2);
    }
}

// A directory under /tmp, emptied and removed on destruction.
struct ScratchDir {
    char path[64] = "/tmp/zolvex_keyed_XXXXXX";
    ScratchDir() {
        if (!mkdtemp(path)) path[0] = 0;
    }
    ~ScratchDir() {
        if (!path[0]) return;
        clear();
        rmdir(path);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        DIR* d = opendir(path);
        if (!d) return out;
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(std::string(path) + "/" + e->d_name);
        closedir(d);
        return out;
    }
    void clear() {
        for (const std::string& f : files()) unlink(f.c_str());
    }
};

inline vectpool_conf_s memory_conf() {
    vectpool_conf_s c;
    memset(&c, 0, sizeof c);
    c.numa_node = -1;
    return c;
}

inline vectpool_conf_s file_conf(const char* dir) {
    vectpool_conf_s c = memory_conf();
    c.dir = (char*)dir;
    c.prefix = (char*)"keyed";
    c.ext = (char*)"zolvex";
    c.persistent = 1;
    return c;
}

}  // namespace keyed_test
