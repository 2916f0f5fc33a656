#pragma once

namespace tolvaren::platform::log {

/// Makes the process safe against the standard streams it was given: a
/// closed standard input, output or error is opened on /dev/null (so that no
/// socket takes its number and receives log lines), and SIGPIPE is ignored (so
/// that a log reader that went away fails the write, which is ignored, instead
/// of ending the process). Call first in main, before any thread starts.
void GuardStandardStreams();

}  // namespace tolvaren::platform::log
