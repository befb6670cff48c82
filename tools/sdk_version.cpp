// Prints the version of the module SDK this build carries.
#include <cstdio>

#include "qor/sdk/version.hpp"

int main() {
  std::printf("qor module SDK %s\n", qor::sdk::k_sdk_version);
  return 0;
}
