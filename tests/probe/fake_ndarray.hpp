// Fake numpy.ndarray types of the probe (fake_ndarray.cpp).
#pragma once

#include "shell/compat.hpp"

// Readies the fake types and adds their functions to the probe module: true, or false with an
// exception set.
bool add_fake_ndarrays(PyObject* module);
