// Collects the lines the logger hands to its callback, for tests that check
// what a module logs. Descriptor output is switched off while collecting.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// Starts the logger when it is not running and routes it to the collector;
// drops what was collected before.
void logcap_start();
// Waits (bounded, a few seconds) until n lines have arrived; returns them all.
std::vector<std::string> logcap_wait(size_t n);
// Everything logged before this call (waits, bounded, until it has arrived).
std::vector<std::string> logcap_lines();
void logcap_clear();
// Everything logged so far as one text, and a fresh start for the next check.
std::string logcap_text();
void logcap_reset();
