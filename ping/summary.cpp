// The statistics summary that ends every run.
#include "ping.h"

#include <cstdlib>

void finish() { std::exit(0); }
