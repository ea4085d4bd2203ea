#pragma once
// Runs one acquisition on the main thread: builds and starts a receiver and a consumer per
// source, supervises them every 500 ms (buffer-full events, status lines, stop rules) and tears
// everything down in order. Only the main thread calls it; `running` may be cleared by a signal
// handler, which also sets `interrupted`.

#include "Options.h"
#include "StatusTable.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

namespace varek {
class DataConsumer;
class VarekReceiver;
}  // namespace varek

namespace vorqi {

class RunControl {
public:
    RunControl(const Settings& settings, std::ostream& out, std::atomic<bool>& running,
               const std::atomic<bool>& interrupted);
    // Stops and deletes whatever was built: receivers stopped, consumers stopped, consumers
    // deleted, receivers deleted, each in list order.
    ~RunControl();
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // The whole run; returns the exit status: 1 when a receiver or consumer failed to set up, a
    // card refused a request or a stream ended on an error, else 0.
    int execute();

    static constexpr std::chrono::milliseconds TICK{500};

private:
    bool setUp();
    std::unique_ptr<varek::VarekReceiver> makeReceiver(int number) const;
    std::unique_ptr<varek::DataConsumer> makeConsumer(std::size_t index) const;
    void supervise();
    void checkBufferFull();
    bool printStatus(int tick);
    void warnOfKernelDrops(int seconds);
    void printLosses();
    void stopReceivers();
    void stopReceiversOnce();
    void stopReceiver(varek::VarekReceiver& receiver);
    // Runs a step that may meet a card error; on one, reports it, marks the run failed and ends
    // the run loop. Returns whether the step went through.
    bool guarded(const std::function<void()>& step);
    void tearDown();

    const Settings& m_settings;
    std::ostream& m_out;
    std::atomic<bool>& m_running;
    const std::atomic<bool>& m_interrupted;
    std::vector<std::unique_ptr<varek::VarekReceiver>> m_receivers;
    std::vector<std::unique_ptr<varek::DataConsumer>> m_consumers;
    StatusTable m_table;
    bool m_stopping = false;
    bool m_cardFailed = false;
    // Per stream: the kernel's drop count at the last check, and the second of the last warning
    // about it (negative before the first).
    std::vector<std::uint64_t> m_kernelDrops;
    std::vector<int> m_dropWarnedAt;
};

}  // namespace vorqi
