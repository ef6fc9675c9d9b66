/* Linked into the shared library only: run as a program, the library file
   needs the dynamic loader named in its header, and enters at zolvex_info. */
#if defined(__x86_64__) && defined(__linux__)
__attribute__((used, visibility("hidden"), section(".interp"))) const char zolvex_interp[] = "/lib64/ld-linux-x86-64.so.2";
#endif
