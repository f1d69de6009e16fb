// A shared library for the module loader's tests.
extern "C" __attribute__((visibility("default"))) int quelt_test_module_answer() { return 42; }

// Counts its calls; the count starts again only when the library is loaded anew.
extern "C" __attribute__((visibility("default"))) int quelt_test_module_count() {
    static int calls = 0;
    return ++calls;
}
