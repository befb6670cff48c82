/* A loadable library with only one of the eight entry points: what a host
 * must refuse to drive. */
__attribute__((visibility("default"))) const char* qor_module_sdk_version(void) { return "0.0.0"; }
