// What each layer adds to its program's command line: the program's own
// name, and the arguments that the layer takes before the options (the
// replay program's FILE).
#pragma once

// The program's name as its version line shows it, whatever argv[0] is.
const char* layer_program_name();

// Takes the layer's own leading arguments and returns the index of the
// first argument left to the options. Called before anything is written;
// it may end the program with a text of its own.
int take_layer_arguments(int argc, char** argv);
