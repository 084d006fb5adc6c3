// Creation of the tracer's own log file and of its copy.
#pragma once

#include <cstdio>
#include <string>

// Creates the run's own log file, mode 0600, at `path` ("NAME.log"), or, when
// anything stands there already (another run's log of the same second, a
// user's file, a link), at the first free one of NAME_1.log, NAME_2.log, ...;
// `path` then names the file taken. Null when none can be created.
FILE *create_tracer_log(std::string &path);

// Takes the tracer log away from the logger, then closes it: a message of
// another thread (a stop signal's notice) never reaches the closed stream.
void close_tracer_log(FILE *fp);
