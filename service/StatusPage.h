#pragma once
// vorqid's read-only status page, served beside the metrics: the page and its assets (built into
// vorqid, see service/web), and status.json, once a second read by the page. The JSON is the typed
// status of the run (what GetRunStatus serves, as vorqi-ctl prints it with --json) with paths cut
// to their file names, plus the rates of the last minutes, so that a page opened late still plots
// them. The exporter feeds the rates from the same snapshots it counts; the run's status comes from
// the source that show() is given. Any thread.

#include "pipeline/Pipeline.h"
#include "vorqid_status.pb.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varek::service {

class StatusPage {
public:
    // Samples kept, one a second while a run goes on: the plot's last minutes.
    static constexpr std::size_t HISTORY = 300;
    static constexpr std::string_view JSON_PATH = "/status.json";

    struct Asset {
        std::string_view name;
        std::string_view body;
    };
    struct Reply {
        std::string contentType;
        std::string body;
    };

    // Shows the runs of a source while it lives; at its end no call of that source is under way,
    // nor will one be made.
    class Shown {
    public:
        Shown() = default;
        ~Shown();
        Shown(Shown&& other) noexcept;
        Shown& operator=(Shown&& other) noexcept;
        Shown(const Shown&) = delete;
        Shown& operator=(const Shown&) = delete;

    private:
        friend class StatusPage;
        explicit Shown(StatusPage* page)
            : m_page(page)
        {
        }
        StatusPage* m_page = nullptr;
    };

    // `current` gives the typed status of the run going on, or of the last one; until it is shown,
    // and once the returned handle has gone, the page says no run.
    [[nodiscard]] Shown show(std::function<vorqid::v1::RunStatus()> current);

    // A run has begun at `now` (seconds since the epoch): its rates count from zero.
    void beginRun(double now);
    // The run's figures at `now`; one sample of its rates since the last one.
    void sample(double now, const varek::Pipeline::Snapshot& snapshot);

    // What is served at `path` ("/", "/status.json", an asset's "/NAME"); none for any other path.
    std::optional<Reply> get(std::string_view path) const;
    // The body of status.json at `now`.
    std::string json(double now) const;

    // Made at build time from service/web.
    static std::span<const Asset> assets();

private:
    struct Sample {
        double time = 0;
        // Bytes a second of each stream since the sample before, and of each of its consumers.
        std::vector<double> streams;
        std::vector<std::vector<double>> consumers;
    };

    void hide();
    std::string historyJson() const;

    // Guards the source: shared while a reply calls it, exclusive while it changes.
    mutable std::shared_mutex m_sourceLock;
    std::function<vorqid::v1::RunStatus()> m_current;

    // Guards the samples and the figures the next one is measured from.
    mutable std::mutex m_historyLock;
    std::deque<Sample> m_history;
    double m_lastTime = 0;
    std::vector<std::uint64_t> m_lastReceived;
    std::vector<std::vector<std::uint64_t>> m_lastHandled;
};

}  // namespace varek::service
