// The custom bug reporter: its command line from the player's template, its start, and the Orrery
// crash report file.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "CrashPieces.h"
#include "WideText.h"

// The template's placeholders replaced by their values. Each value is escaped by the rules that
// CommandLineToArgvW splits by, for the place where it stands (inside the template's quotes or
// not, in the program name or an argument), so that it arrives as the text it is, never as more
// or fewer arguments; values are not searched for placeholders again.
WideText ExpandBugReporterCommandLine(const std::string& templateText, const CrashHandlerState& state,
                                      const std::vector<WideText>& attachments, const EngineString& crashHash,
                                      const EngineString& clientReportId);

// Starts the command with its first token as the program (so that an unquoted path with blanks
// cannot start another program), with a visible window, and lets go of its handles at once.
// 0, or the system error.
DWORD LaunchBugReporter(const WideText& commandLine);

// Writes the report's JSON text to the path; a failure is printed.
void WriteOrreryCrashReport(const std::string& path, CrashReportEvent* report);

// The launcher piece of the crash pipeline over the functions above.
BugReporterLauncher& BuiltBugReporter();
