/*
 * Hands the process to run, whose result becomes the exit status.
 */
#include "quillmere_lib/run.hpp"

int main(int argc, char** argv) { return quillmere_lib::run(argc, argv); }
