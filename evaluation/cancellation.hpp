// The cancellation of a node's run lives with the data model (core/cancellation.hpp), where the
// kernels and model runners below the evaluator reach it too.
#pragma once

#include "core/cancellation.hpp"
