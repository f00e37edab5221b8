#pragma once

#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

// Forks the test process for a run that is to be sent a signal. In the child (0 returned) standard output
// goes to logPath and ignoredSignal, unless 0, is set to be ignored as a caller such as nohup leaves it;
// a child that cannot be set up ends with status 3. The parent gets the child's id, or -1.
inline pid_t forkLoggedChild(const std::string& logPath, int ignoredSignal) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0 && (std::freopen(logPath.c_str(), "w", stdout) == nullptr ||
                       (ignoredSignal != 0 && std::signal(ignoredSignal, SIG_IGN) == SIG_ERR))) {
        _exit(3);
    }
    return child;
}
