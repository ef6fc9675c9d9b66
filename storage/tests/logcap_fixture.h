// Captures the library's log lines for tests of this folder.
#pragma once

#include <string>
#include <vector>

// Starts the logger once per process; its lines go to a capture, not stdout.
void logcap_init();
// Every line logged before this call and not taken yet, in order.
std::vector<std::string> logcap_take();
// Number of lines containing text.
int logcap_count(const std::vector<std::string>& lines, const std::string& text);
