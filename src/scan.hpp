// The kernels' scan and list, for the parts of the program that still
// include them by their old name (parallel/): they are in kernels/.
#pragma once

#include "kernels/scan.hpp"
