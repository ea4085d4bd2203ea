/*
 * Answers requests for a read-only page: a built-in asset by its name, or a JSON body that joins
 * the run's present status with a history of rates. The status is fetched anew for each JSON reply
 * from the source set by show(), while sample() turns a run's growing counters into rates
 * beforehand, measured from beginRun() or from the sample before. json() lets go of the source's
 * lock before it takes the history's, so a slow source does not keep sample() waiting.
 */
#include "service/StatusPage.h"

#include "service/RunStatusText.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace varek::service {

namespace {

constexpr std::string_view INDEX = "index.html";

std::string_view contentType(std::string_view name)
{
    const struct {
        std::string_view extension;
        std::string_view type;
    } types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
    };
    // The dot is part of each ending, so "data.json" is not taken for ".js" and gets the general
    // type.
    for (const auto& t : types) {
        if (name.ends_with(t.extension)) {
            return t.type;
        }
    }
    return "application/octet-stream";
}

// Whether a '/' at `at` begins an absolute path: at the start, after a space, a quote, a bracket or
// '=', or as the path of a URL ("ipc:///run/x.sock"), but not a URL's "//" itself.
bool pathStarts(std::string_view text, std::size_t at)
{
    if (at == 0) {
        return true;
    }
    const char before = text[at - 1];
    return before == ' ' || before == '\t' || before == '"' || before == '\'' || before == '(' || before == '[' ||
           before == '=' || (at >= 3 && text.substr(at - 3, 3) == "://");
}

// The page may be read from beyond the host: in any text of the status, each absolute path says no
// more than its file's name ("cannot open /srv/data/run_5/x.dat: ..." as "cannot open x.dat: ...").
std::string withoutFolders(std::string_view text)
{
    constexpr std::string_view ENDS = " \t\"'),;]";
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '/' || !pathStarts(text, at)) {
            out += text[at++];
            continue;
        }
        std::size_t end = std::min(text.find_first_of(ENDS, at), text.size());
        // A colon or a full stop that ends a sentence is the text's, not the path's.
        while (end > at + 1 && (text[end - 1] == ':' || text[end - 1] == '.')) {
            // The '/' at `at` is kept, so `end` stays above `at` and the outer loop moves on. A
            // colon left out here is copied as plain text in the next round.
            --end;
        }
        const std::string_view path = text.substr(at, end - at);
        const std::size_t last = path.find_last_of('/');
        out += path.substr(last + 1);
        at = end;
    }
    return out;
}

void cutPaths(google::protobuf::RepeatedPtrField<vorqid::v1::Loss>& losses)
{
    for (vorqid::v1::Loss& loss : losses) {
        loss.set_line(withoutFolders(loss.line()));
    }
}

// Works in place on the copy made for one reply. Fields are named one by one: a new one that can
// hold a path must be added here to be cut.
void cutPaths(vorqid::v1::RunStatus& status)
{
    status.set_manifest(withoutFolders(status.manifest()));
    status.set_verdict_reason(withoutFolders(status.verdict_reason()));
    for (vorqid::v1::StreamState& stream : *status.mutable_streams()) {
        stream.set_error(withoutFolders(stream.error()));
        cutPaths(*stream.mutable_losses());
        for (vorqid::v1::ConsumerState& consumer : *stream.mutable_consumers()) {
            consumer.set_place(withoutFolders(consumer.place()));
            consumer.set_error(withoutFolders(consumer.error()));
            cutPaths(*consumer.mutable_losses());
            for (std::string& artifact : *consumer.mutable_artifacts()) {
                artifact = withoutFolders(artifact);
            }
        }
    }
}

void appendNumber(std::string& out, const char* format, double value)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, format, value);
    // snprintf returns the length it wanted, or a negative number on failure; the clamp keeps the
    // append to the 0 to 63 characters that text can hold.
    out.append(text, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

double perSecond(std::uint64_t now, std::uint64_t before, double seconds)
{
    // The counts are unsigned, so a count that fell would wrap to a huge rate; it gives 0 instead.
    // From 1000 to 3000 in 2 seconds gives 1000.
    return now > before && seconds > 0 ? static_cast<double>(now - before) / seconds : 0;
}

}  // namespace

StatusPage::Shown::~Shown()
{
    if (m_page != nullptr) {
        m_page->hide();
    }
}

StatusPage::Shown::Shown(Shown&& other) noexcept
    : m_page(std::exchange(other.m_page, nullptr))
{
}

StatusPage::Shown& StatusPage::Shown::operator=(Shown&& other) noexcept
{
    // Without this test, assigning a handle to itself would hide the page it still stands for.
    if (this != &other) {
        if (m_page != nullptr) {
            m_page->hide();
        }
        m_page = std::exchange(other.m_page, nullptr);
    }
    return *this;
}

StatusPage::Shown StatusPage::show(std::function<vorqid::v1::RunStatus()> current)
{
    std::unique_lock<std::shared_mutex> lock(m_sourceLock);
    m_current = std::move(current);
    return Shown(this);
}

// The exclusive lock is granted only once no reply is calling the source, so what the source uses
// may go after its handle. It clears whatever source is set: an older handle must be gone before
// show() is called again.
void StatusPage::hide()
{
    std::unique_lock<std::shared_mutex> lock(m_sourceLock);
    m_current = nullptr;
}

// Samples of earlier runs stay in the history. Only the figures to measure from are dropped, and
// sample() fills them with zeros again.
void StatusPage::beginRun(double now)
{
    std::lock_guard<std::mutex> lock(m_historyLock);
    m_lastTime = now;
    m_lastReceived.clear();
    m_lastHandled.clear();
}

void StatusPage::sample(double now, const varek::Pipeline::Snapshot& snapshot)
{
    std::lock_guard<std::mutex> lock(m_historyLock);
    const double seconds = now - m_lastTime;
    Sample sample;
    sample.time = now;
    // Grows with zeros and never shrinks, so a stream first seen now is measured from zero and the
    // indexes below stay in range.
    m_lastReceived.resize(std::max(m_lastReceived.size(), snapshot.streams.size()));
    m_lastHandled.resize(std::max(m_lastHandled.size(), snapshot.streams.size()));
    for (std::size_t i = 0; i < snapshot.streams.size(); ++i) {
        const varek::Pipeline::StreamStatus& stream = snapshot.streams[i];
        sample.streams.push_back(perSecond(stream.received, m_lastReceived[i], seconds));
        m_lastReceived[i] = stream.received;
        std::vector<std::uint64_t>& handled = m_lastHandled[i];
        handled.resize(std::max(handled.size(), stream.consumers.size()));
        // Added even for a stream without consumers, since historyJson() reads consumers[i] for
        // each streams[i].
        std::vector<double>& rates = sample.consumers.emplace_back();
        for (std::size_t k = 0; k < stream.consumers.size(); ++k) {
            rates.push_back(perSecond(stream.consumers[k].handled, handled[k], seconds));
            handled[k] = stream.consumers[k].handled;
        }
    }
    m_lastTime = now;
    m_history.push_back(std::move(sample));
    if (m_history.size() > HISTORY) {
        m_history.pop_front();
    }
}

std::optional<StatusPage::Reply> StatusPage::get(std::string_view path) const
{
    if (path == JSON_PATH) {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return Reply{"application/json", json(now)};
    }
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    const std::string_view name = path == "/" ? INDEX : path.substr(1);
    for (const Asset& asset : assets()) {
        if (asset.name == name) {
            return Reply{std::string(contentType(name)), std::string(asset.body)};
        }
    }
    return std::nullopt;
}

std::string StatusPage::json(double now) const
{
    vorqid::v1::RunStatus status;
    {
        std::shared_lock<std::shared_mutex> lock(m_sourceLock);
        // Under the shared lock several replies may call the source at once. The source must not
        // call show() or end its handle, which would wait for this same lock.
        if (m_current) {
            status = m_current();
        }
    }
    cutPaths(status);
    std::string out = "{\"now\":";
    appendNumber(out, "%.3f", now);
    out += ",\"status\":" + RunStatusText::json(status) + ",\"history\":" + historyJson() + "}";
    return out;
}

std::string StatusPage::historyJson() const
{
    std::lock_guard<std::mutex> lock(m_historyLock);
    std::string out = "[";
    for (const Sample& sample : m_history) {
        // Only the opening "[" is there before the first sample, so a longer text means a comma is
        // due.
        out += out.size() > 1 ? ",{\"time\":" : "{\"time\":";
        appendNumber(out, "%.3f", sample.time);
        out += ",\"streams\":[";
        for (std::size_t i = 0; i < sample.streams.size(); ++i) {
            out += i > 0 ? ",{\"rate\":" : "{\"rate\":";
            appendNumber(out, "%.0f", sample.streams[i]);
            out += ",\"consumers\":[";
            for (std::size_t k = 0; k < sample.consumers[i].size(); ++k) {
                if (k > 0) {
                    out += ',';
                }
                appendNumber(out, "%.0f", sample.consumers[i][k]);
            }
            out += "]}";
        }
        out += "]}";
    }
    return out + "]";
}

}  // namespace varek::service
