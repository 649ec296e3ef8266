#include "FuzzTarget.h"

namespace tembrix::fuzz {

std::vector<Target>& Targets() {
  static std::vector<Target>* targets = new std::vector<Target>;  // filled by static registrations
  return *targets;
}

}  // namespace tembrix::fuzz
