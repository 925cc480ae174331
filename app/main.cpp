/*
 * Starts the program by giving guardedMain a lambda that calls run.
 */
#include "app/run.h"
#include "link/entry.h"

int main(int argc, char** argv) {
  return guardedMain(argc, argv, [](int n, char** args) { return run(n, args); });
}
