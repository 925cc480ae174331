/*
 * Program entry point: hands the command line to runSim, whose result becomes the exit status.
 */
#include "sim/sim.h"

int main(int argc, char** argv) { return runSim(argc, argv); }
