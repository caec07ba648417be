#pragma once
// The host shell's exit statuses, which a process form's batch run answers too; docs/host.md
// lists the same numbers for the scripts that call the shell.

namespace host {

enum class ExitCode : int {
    Done = 0,                // the shell ran; in batch mode, a run that succeeded
    BadCommandLine = 1,      // the options could not be read
    RunEndedWithErrors = 1,  // the run went through and reported errors (same status as above)
    NoPassword = 2,          // sign-in asked for and no password given
    SignInFailed = 3,        // the server refused the sign-in or could not be reached
    PluginNotLoadable = 4,   // the plug-in library could not be loaded
    StartFailed = 5,         // the plug-in did not start its form
    NoBatchRun = 6,          // the plug-in offers no batch run
    RunNotStarted = 7,       // the batch run could not start (bad parameters, query failed)
};

// The number the process ends with.
constexpr int exitStatus(ExitCode code)
{
    return static_cast<int>(code);
}

}  // namespace host
