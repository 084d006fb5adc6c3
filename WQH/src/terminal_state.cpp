/*
 * Keeps the user's terminal attributes, with a flag saying they were read, and checks whether this
 * process group owns the terminal.
 */
#include "terminal_state.h"

#include <unistd.h>

struct termios oldt;

static bool g_saved = false;

void save_terminal_state()
{
    g_saved = tcgetattr(STDIN_FILENO, &oldt) == 0;
}

bool terminal_state_saved()
{
    return g_saved;
}

bool owns_terminal()
{
    return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
}
