// Entry point of the tracer.
#pragma once

// Entry point of the tracer (main calls it); argv as given to main.
int tracer_main(int argc, char **argv);
// The usage text, on the console even when it is silenced.
void show_help(char **argv);
