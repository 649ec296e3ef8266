// The modes attach mode hands over to, as far as they are built: neither the upload-mode restart
// nor upload mode is built yet, and each says so.
#include "CrashPipeline.h"

bool RespawnForUpload(int, LPWSTR*, CrashHandlerState&) {
  LogPrintf("OvrixCrashHandler: the upload-mode restart is not built yet.\n");
  return true;
}

int RunUploadMode(int, LPWSTR*) {
  LogPrintf("OvrixCrashHandler: upload mode is not built yet.\n");
  return 0;
}
