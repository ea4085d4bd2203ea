#pragma once
// vorqi's front end to a run: builds the pipeline of the command line (one receiver and one
// consumer per source), drives its tick (the pipeline's TICK), prints the status table, the totals and
// the Lost lines, and turns the outcome into the exit status. Only the main thread calls it;
// `running` may be cleared by a signal handler, which also sets `interrupted`.

#include "app/Options.h"
#include "pipeline/Pipeline.h"
#include "app/StatusTable.h"

#include <atomic>
#include <memory>
#include <ostream>
#include <vector>

namespace varek::app {

class RunControl {
public:
    RunControl(const Settings& settings, std::ostream& out, std::atomic<bool>& running,
               const std::atomic<bool>& interrupted);
    // Stops and deletes whatever was built, in the pipeline's teardown order.
    ~RunControl();
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // The whole run; returns the exit status: 1 when a receiver or consumer failed to set up, a
    // card refused a request or a stream ended on an error, else 0.
    int execute();

private:
    std::vector<varek::Pipeline::StreamPlan> plans() const;
    void supervise();
    void printStatus(int seconds, const varek::Pipeline::Snapshot& now);
    void warnOfKernelDrops(int seconds, const varek::Pipeline::Snapshot& now);
    void printLosses(const varek::Pipeline::Snapshot& now);

    const Settings& m_settings;
    std::ostream& m_out;
    std::atomic<bool>& m_running;
    const std::atomic<bool>& m_interrupted;
    varek::Pipeline m_pipeline;
    StatusTable m_table;
    // Per stream: the kernel's drop count at the last check, and the second of the last warning
    // about it (negative before the first).
    std::vector<std::uint64_t> m_kernelDrops;
    std::vector<int> m_dropWarnedAt;
};

}  // namespace varek::app
