// drovix-companion: the program's entry point.
#include "app/cli.hpp"

int main(int argc, char** argv) { return drovix::app::main(argc, argv); }
