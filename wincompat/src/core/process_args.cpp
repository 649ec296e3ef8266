// The process's own arguments, recorded at entry for GetCommandLineW and the executable path.
#include <string>
#include <vector>

namespace wincompat::detail {
namespace {
std::vector<std::string>& Args() {
  static std::vector<std::string>* a = new std::vector<std::string>;
  return *a;
}
}  // namespace
void SetProcessArguments(int argc, char** argv) {
  Args().assign(argv, argv + argc);
}
const std::vector<std::string>& ProcessArguments() { return Args(); }
}  // namespace wincompat::detail
