// Test helper: keeps every line the logger writes, for tests that check
// what a module logs.
#pragma once

#include <string>

// Starts the logger if needed and routes its lines here (not to stdout).
void logcapture_start();
// Everything logged since the last clear, once the queue has drained.
std::string logcapture_text();
void logcapture_clear();
