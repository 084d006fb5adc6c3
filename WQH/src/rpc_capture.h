// The capture of one traced process: connect, output files, the three threads.
#pragma once

#include <string>

// The whole capture of one traced process.
void rpc_work(std::string pti_config, int rpc_port, std::string out_name, std::string od_name);

// Connection attempts that the retry limit allows, and about how long they
// last when no runtime answers.
int connection_attempts();
double connection_wait_seconds();
