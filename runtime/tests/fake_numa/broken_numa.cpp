// A libnuma that the loader refuses: it needs a data symbol that nothing
// defines, and data references are bound at load time even with lazy binding.
extern "C" int zolvex_fake_numa_missing_symbol;

extern "C" int numa_available(void) { return zolvex_fake_numa_missing_symbol; }
