// The Python module's loader as the macOS build has it: the loader functions
// and enableDebugLog are exported, and the core library is opened lazily into
// the global scope.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <string>

#include "python/pyzolvex.h"
#include "runtime/tests/child_fixture.h"

// Defined by the generated wrapper code, which this test does not link: the
// loader never calls it.
void pyzolvex_let_go(PyObject*) {}

TEST(LoaderMacos, LoaderFunctionsAndTheDebugFlagAreExported) {
    for (const char* name : {"enableDebugLog", "zolvex_init", "createInstance", "createOnDiskInstance",
                             "getUtilsInstance", "zolvex_add_listener"})
        EXPECT_NE(nullptr, dlsym(RTLD_DEFAULT, name)) << name;
    EXPECT_EQ(&enableDebugLog, dlsym(RTLD_DEFAULT, "enableDebugLog"));
}

// A library with a call nobody defines opens (lazy binding), and its symbols
// join the process's scope (global).
TEST(LoaderMacos, CoreOpensLazilyIntoTheGlobalScope) {
    int rc = run_in_child([] {
        CHILD_CHECK(dlsym(RTLD_DEFAULT, "zolvex_lazy_core_marker") == nullptr);
        CHILD_CHECK(zolvex_init(LAZY_CORE_PATH, nullptr, nullptr) == 0);
        CHILD_CHECK(dlsym(RTLD_DEFAULT, "zolvex_lazy_core_marker") != nullptr);
        return child_failures();
    });
    EXPECT_EQ(0, rc);
}
