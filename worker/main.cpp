// ipc_worker_0_9_96: evaluates graphs for the slim library in a process of its own.
//
// Started by the worker-control library with the names of its six shared objects; serves one
// request at a time with its request logic (worker/response_logic.hpp). While a request is
// handled a thread of its own shows the caller that the worker is alive, so a node that waits
// without using CPU (a long sleep, a slow file) is not taken for a hung worker; a cancel ends it
// between nodes, and long kernels ask for it while they run.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "quelt/worker_control/worker_endpoint.hpp"
#include "quelt/workload_management/world.hpp"
#include "tensor/compute_threads.hpp"
#include "tensor/process_allocator.hpp"
#include "worker/request_log.hpp"
#include "worker/response_logic.hpp"

namespace {

using quelt::ipc_engine::worker::KeepAlive;
using quelt::ipc_engine::worker::WorkerEndpoint;

std::uint32_t clamp32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything logs: the worker's lines go through it to the standard error it shares.
    quelt::ipc::worker::RequestLog request_log;
    // Large blocks (an input, its result, a reply) come and go with every evaluation. Kept in the
    // heap instead of being returned to the system, the next evaluation reuses their pages instead
    // of faulting in fresh ones, which costs more than the copies themselves.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // libtorch's own aligned blocks are not served again from the heap that way (each aligned
    // block of a hundred megabytes grows it anew): they come from the engine's pool of blocks.
    quelt::ml_core::pool_large_libtorch_blocks();
    quelt::ml_core::fit_compute_threads();
    // The scope of the model server and result cache that inference nodes run through.
    quelt::workload_management::QueltWorld world;
    quelt::ipc::worker::ComputationGraphResponseLogic logic;
    WorkerEndpoint* current = nullptr;
    logic.check_cancelled = [&current](bool* cancel) {
        *cancel = current->cancel_requested();
        return true;
    };
    logic.report_progress = [&current](std::uint64_t processed, std::uint64_t total) {
        current->write_progress(clamp32(processed), clamp32(total));
    };
    logic.reserve_block = [&current](std::size_t bytes, std::string* error) { return current->reserve(bytes, *error); };
    return quelt::ipc_engine::worker::run_worker("ipc_worker_0_9_96", argc, argv,
                                                 [&](WorkerEndpoint& endpoint, char* block, std::size_t size) {
                                                     current = &endpoint;
                                                     static KeepAlive alive(endpoint, false);
                                                     alive.set_active(true);
                                                     request_log.begin();
                                                     const bool written = logic.get_message_put_reply(block, size);
                                                     request_log.end(logic.reported_failure());
                                                     alive.set_active(false);
                                                     // The counters of a finished evaluation are not taken for the next
                                                     // one's: the caller has the final counts from the reply.
                                                     if (!logic.holds_graph()) endpoint.write_progress(0, 0);
                                                     // An evaluation that waits for input data keeps
                                                     // the block's memory for it.
                                                     if (logic.holds_graph()) endpoint.work_goes_on();
                                                     return written;
                                                 });
}
