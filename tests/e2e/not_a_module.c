/* A loadable library with only one of the eight entry points: what a host
 * must refuse to drive. */
#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
const char* qor_module_sdk_version(void) { return "0.0.0"; }
