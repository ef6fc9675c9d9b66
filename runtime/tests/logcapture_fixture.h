// Captures log lines in tests: the logger is started when needed, writes to
// no descriptor, and hands every line to a collector.
#pragma once

#include <string>

// Starts the logger (64,000-byte ring) unless it runs, and captures from now on.
void logcapture_start();
// Everything logged before the call, once the worker has handed it over
// (bounded wait); the collected text is cleared.
std::string logcapture_take();
// Non-overlapping occurrences of needle in text.
int logcapture_count(const std::string& text, const std::string& needle);
