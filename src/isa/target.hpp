// The architecture gates and the spin-wait hint, for the parts of the
// program that still include them by their old name (parallel/): they are
// in kernels/target.hpp.
#pragma once

#include "../kernels/target.hpp"
