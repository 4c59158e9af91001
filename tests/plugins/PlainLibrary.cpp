// A shared library without plug-in exports (a/plain.so): the loader must unload it again.
extern "C" __attribute__((visibility("default"))) int CorvanePlainLibraryValue() { return 7; }
