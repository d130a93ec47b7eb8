/*
 * Hands the command line to tavel::Execute and exits with its result.
 */
#include "commands/root.h"

int main(int argc, char** argv) { return tavel::Execute(argc, argv); }
