#include "driver/run.h"
#include "platform/streams.h"

int main(int argc, char** argv) {
  end_program(run_zorvel(argc, argv));
}
