/*
 * Passes the process's arguments on and returns the exit status it gets.
 */
#include "lpc8xx/run.h"

int main(int argc, char** argv) { return lpc8xxMain(argc, argv); }
