/*
 * Hands the command line to dv::serverMain and returns its exit status.
 */
#include "core/server_main.h"

int main(int argc, char** argv) { return dv::serverMain(argc, argv); }
