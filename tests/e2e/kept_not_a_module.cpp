// A C++ library that is not a module and that the dynamic loader keeps once
// it is loaded: the static inside the inline function is a unique symbol,
// and a library with one is never unloaded by dlclose.

__attribute__((visibility("default"))) inline int& calls() {
  static int n = 0;
  return n;
}

extern "C" __attribute__((visibility("default"))) const char* qor_module_sdk_version() {
  ++calls();
  return "0.0.0";
}
