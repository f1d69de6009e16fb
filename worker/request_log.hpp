// The worker's lines on the standard error it shares with its caller.
//
// A failure that ends a request goes back to the caller in the reply, and the caller reports it:
// written by the worker as well, every failure would reach the user twice. So the error lines
// written while a request is served are held, and left out when its reply reports the failure,
// unless the log level (the caller's, which the worker takes from its requests) is debug or
// lower: there the worker's own account of the failure is wanted beside the caller's. The held
// lines of a request whose reply reports no failure are written as they came, at its end.
#pragma once

#include <memory>

namespace quelt {
namespace ipc {
namespace worker {

class RequestLog {
public:
    // Puts itself between the main logger and the sinks it writes to.
    RequestLog();
    // Gives the main logger its sinks back.
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // A request is being served: error lines are held from now on.
    void begin();
    // Its reply reported a failure (the held lines are left out) or not (they are written).
    void end(bool failure_reported);

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace worker
}  // namespace ipc
}  // namespace quelt
