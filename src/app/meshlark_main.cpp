#include "app/startup.h"

int main(int argc, char** argv) { return meshlark::app::run(argc, argv); }
