// The public interface of the quelt engine.
#pragma once

#include "quelt/core/enums.hpp"
#include "quelt/core/error.hpp"
#include "quelt/core/fetcher.hpp"
#include "quelt/core/hash.hpp"
#include "quelt/core/idle_memory.hpp"
#include "quelt/core/message_forms.hpp"
#include "quelt/core/node.hpp"
#include "quelt/core/progress.hpp"
#include "quelt/core/raw_memory.hpp"
#include "quelt/core/size_cap.hpp"
#include "quelt/ops/base_op.hpp"
#include "quelt/ops/factory.hpp"
#include "quelt/ops/handles.hpp"
#include "quelt/ops/member_conversions.hpp"
#include "quelt/ops/node_builders.hpp"
#include "quelt/ops/nodes.hpp"
#include "quelt/ops/values.hpp"
#include "quelt/serialization/graph_io.hpp"
#include "quelt/workload_management/world.hpp"

// The engine evaluates graphs in process; the slim library in the worker process.
#if QUELT_WITH_EVALUATION
#include "quelt/evaluation/graph_evaluator.hpp"
#else
#include "quelt/ipc/ipc_evaluator.hpp"
#endif
