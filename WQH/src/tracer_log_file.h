// Creation of the tracer's own log file and of its copy: never over a file
// that stands at its name.
#pragma once

#include <cstdio>
#include <string>

// Creates the run's own log file, mode 0600, at `path` ("NAME.log"), or, when
// anything stands there already (another run's log of the same second, a
// user's file, a link), at the first free one of NAME_1.log, NAME_2.log, ...;
// `path` then names the file taken. Null when none can be created.
FILE *create_tracer_log(std::string &path);

// The copy of the log in a folder that other runs share (a HOME of several
// machines, each with its own /tmp): creates an empty file, mode 0600, at
// `copy`, or, when anything stands there (another run's copy of the same
// second, a link, a FIFO), at the first free one of the variants of
// `first_name` ("NAME.log": NAME_1.log, NAME_2.log, ...); `copy` then names
// the file taken. False, with errno set, when none can be created.
bool claim_log_copy_name(std::string &copy, const std::string &first_name);

// Takes the tracer log away from the logger, then closes it: a message of
// another thread (a stop signal's notice) never reaches the closed stream.
void close_tracer_log(FILE *fp);
