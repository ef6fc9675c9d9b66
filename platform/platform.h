// Which platform flavour a source file is compiled for.
//
// ZOLVEX_MACOS selects the macOS bodies of the platform layer and the NEON
// kernels. It is set on Apple systems, and by the macOS configuration
// (platform/macos/CMakeLists.txt), which also builds here for tests with
// stand-ins for the Mac system calls. It is 0 or 1, never undefined, so
// that "#if ZOLVEX_MACOS" is safe in every file that includes this one.
#pragma once

#ifndef ZOLVEX_MACOS
#if defined(__APPLE__)
#define ZOLVEX_MACOS 1
#else
#define ZOLVEX_MACOS 0
#endif
#endif
