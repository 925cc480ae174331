#pragma once

// lpc810-sim's whole run: parses the switches, serves one client, returns the exit status
// (0 served, 1 failure, 2 bad command line, 3 idle time-out).
int runSim(int argc, char** argv);
