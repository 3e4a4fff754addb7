/*
 * Starts the program by handing run_zorvel and its arguments to run_program_to_end.
 */
#include "driver/run.h"
#include "platform/fatal.h"

int main(int argc, char** argv) {
  run_program_to_end(run_zorvel, argc, argv);
}
