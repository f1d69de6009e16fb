/* The C interface of libworker_control_1_0_0: one worker process shared by every user in the
 * calling process, with requests and replies through named shared memory. No function raises;
 * failures are logged and reported by the return value. */
#ifndef QUELT_WORKER_CONTROL_H
#define QUELT_WORKER_CONTROL_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Registers a user and starts the worker `worker_path` unless it runs already. A start that
 * fails registers nobody. `show_console` false sends the worker's standard output to /dev/null. */
bool start_worker(const char* worker_path, bool show_console);

/* Sends `size` bytes of `request` to the worker and calls `reply` on this thread, inside this
 * call, with the start of the reply (valid only during the callback). Waits while the worker
 * lives and makes progress; a dead or stuck worker fails the call and is restarted for the next
 * one. `unused` is ignored. Refuses a null request, a null callback and a request larger than the
 * data block. */
bool raw_remote_call(const void* request, size_t size, void (*reply)(char*), bool (*unused)(void));

/* Asks the job under way to stop. Never blocks. */
void cancel_job(void);

/* The progress the worker last reported for the job under way; false when there is none to read
 * (no worker, or a report being written). Never blocks. */
bool get_progress(uint64_t* nodes_processed, uint64_t* nodes_total);

/* Whether the worker process runs. Never blocks. */
bool is_worker_alive(void);

/* The number of registered users. */
int get_plugin_count(void);

/* Unregisters a user; the last one ends the worker and removes every shared object. Forgetting
 * more often than starting is harmless. Always true. */
bool forget_worker(void);

/* Stops the heartbeat thread and waits for it. */
void stop_heartbeat_blocking(void);

#ifdef __cplusplus
}
#endif

#endif
