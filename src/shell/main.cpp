/*
 * Hands the process arguments to shell_main and returns its exit code.
 */
#include "shell/shell.h"

int main(int argc, char** argv) { return quib_rev::shell_main(argc, argv); }
