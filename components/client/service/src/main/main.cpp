// Process entry of tolv-service.

#include "main/run_service.hpp"

int main(int argc, char** argv) { return tolv::main::process_main(argc, argv); }
