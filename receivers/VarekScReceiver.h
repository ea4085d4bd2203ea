#pragma once

#include "receivers/VarekReceiver.h"

#include <ostream>
#include <string>

namespace varek {

// Receiver for the controller's slow-control path, which delivers no data in this system:
// it owns a ring and a thread that only waits to be stopped. Main thread: construct, start, stop.
class VarekScReceiver : public VarekReceiver {
public:
    VarekScReceiver(std::string host, int port, unsigned long bufferSize, std::ostream& log);
    ~VarekScReceiver() override;

    void start() override;
    // Writes "STOP\n" (no flush) to the log on every call, then stops the thread.
    void stop() override;
    void run() override;
};

}  // namespace varek
