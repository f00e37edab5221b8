/*
 * Passes marrowMain's result through finalExitStatus to get the process's exit code.
 */
#include "app/ReportFile.h"
#include "foundation/shell/Shell.h"

int main(int argc, char** argv) {
    return finalExitStatus(marrowMain(argc, argv));
}
