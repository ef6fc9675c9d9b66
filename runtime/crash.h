// Crash reports and the library's load address.
//
// The handler catches SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGBUS, writes
// the signal and one backtrace of up to 16 frames straight to standard output
// (addresses also relative to the library's base), then restores the default
// action and raises the signal again, so the process ends as it would have.
// The report is formatted on the stack and written with write(2): it never
// waits for a lock the crashing thread may hold and never allocates. The
// handler runs on the thread's alternate signal stack (SA_ONSTACK; see
// thread_alt_signal_stack), so a stack overflow is reported too. Reports
// of threads that crash together are written one at a time: a later one
// waits (up to 5 s) for the first, whose re-raised signal ends the process.
//
// On macOS each frame is logged first as its symbol line ("Frame #N: ..."),
// in that system's format, whose fourth field is the symbol.
#pragma once

#include <signal.h>
#include <stddef.h>

enum : size_t { BACKTRACE_BUFFER_SIZE = 520 };  // fits 16 raw addresses

void setup_crash_signal_handler();
void signal_handler(int sig, siginfo_t* info, void* context);

// Logs the calling thread's backtrace: the header and the raw-address lines
// at once, the per-frame lines through the queue. buffer holds at least
// BACKTRACE_BUFFER_SIZE bytes.
void print_backtrace(char* buffer);
void print_backtrace();

// The base kept for the process, or the load address of the first module
// whose path contains pattern (then kept). Null when none matches.
// macOS: every call walks the dyld image list and logs what it finds; a
// match replaces the kept base, no match leaves it.
void* get_module_base_address(const char* pattern);
void* get_dylib_base(const char* pattern);
// Sets the base the backtrace subtracts (for the lookup bodies).
void crash_keep_module_base(void* base);
// Logs the file name and base of the module holding this code.
void log_module_base_address();
