// Start-up of the crash handler program and the command-line helpers its modes share.
#pragma once
#include <windows.h>

#include "FoundationUse.h"

// The events endpoint of the analytics uploader; upload mode replaces it with "kvtUrl=".
extern EngineString EventsEndpointUrl;

int CrashHandlerMain();
// Removes every argument after the first that equals the option, ignoring letter case; returns
// the new count. The option was present when the count shrank.
int RemoveOption(int count, LPWSTR* arguments, LPCWSTR option);
// Prints the usage line and returns -900.
int PrintUsage(LPCWSTR programPath);
void OnInvalidParameter(const WCHAR* expression, const WCHAR* function, const WCHAR* file, unsigned int line,
                        uintptr_t reserved);
void OnAbortSignal(int signal);
