// Test controls of the layer's WinINet (wincompat/src/inet/).
#pragma once
#include <string>

namespace wincompat::testing {

// The root certificates that secure requests trust, as a PEM file, in place of the system's
// (the stand-in for adding a root to the machine's store); "" restores the system's.
void SetInternetRootCertificates(const std::string& pemFile);

}  // namespace wincompat::testing
