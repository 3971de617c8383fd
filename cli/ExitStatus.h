// The exit statuses of zubrel32-flash, one table for the code, --help, the manual page and the
// README.
#pragma once

namespace zubrel::cli {

enum ExitStatus : int {
    kExitSucceeded = 0,      // every target succeeded (list: a device answered)
    kExitSomeFailed = 1,     // at least one target did not succeed, or --all was declined
    kExitUsage = 2,          // bad usage, or a password setting that cannot be used
    kExitBadImage = 3,       // the image cannot be programmed
    kExitNoDevice = 4,       // no device answered, or none of the targets did
    kExitNoPick = 5,         // several devices answered and none could be picked
    kExitReportLost = 6,     // the report could not be written to standard output
    kExitBusy = 7,           // another run is writing the record (program --record)
    kExitHungUp = 129,       // the terminal hung up (SIGHUP)
    kExitInterrupted = 130,  // Ctrl+C
    kExitTerminated = 143,   // SIGTERM
};

// The statuses every platform has; each platform's HelpTexts.cpp ends the table (kExitStatusTable)
// with those of an interrupted run.
constexpr char kCommonExitStatuses[] = R"(Exit status:
  0    every target succeeded (list: at least one device answered; inspect: the image
       can be programmed)
  1    at least one target did not succeed: the device refused a block, its session
       failed, or it was a target that did not answer or that several devices answered
       from, while others were programmed; or the question before --all was not
       answered yes (nothing was programmed)
  2    bad usage, an unknown network interface or target name, or a password setting
       that cannot be used (nothing is sent)
  3    the image cannot be programmed (nothing is sent)
  4    no device answered, or none of the targets did
  5    several devices answered and none could be picked (give --target or --all), the
       targets were answered each by several devices (an address clash), or not as many
       devices answered as --expect-devices asks
  6    the report could not be written to standard output (every session still ran to
       its end)
  7    another run is writing the record named with --record (nothing is sent))";

}  // namespace zubrel::cli
