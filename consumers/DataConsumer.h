#pragma once

#include "UserData.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace varek {

class VarekReceiver;

// One file a consumer has made, as far as it is known to be on disk.
struct RecordedFile {
    std::string path;
    // Synced so far (the file may hold more, not yet synced); the file's size once closed.
    std::uint64_t bytes = 0;
    // XXH3-64 of the first `bytes` bytes.
    std::uint64_t xxh3 = 0;
    // Closed after a final sync: the file holds exactly `bytes` bytes.
    bool closed = false;
};

// Abstract base of the objects that drain one receiver's ring on a thread of their own.
// Main thread: construct (via a subclass), hasError(), start(), bytesHandled(), stop(), delete.
// Each consumer reads the receiver's ring through a reader of its own, taken at construction, so
// that several consumers of one stream each see every byte; the consumer thread (run) is the only
// one that moves that reader's position.
// The base run() counts every span as handled (or flushed while flushing) and releases it.
class DataConsumer {
public:
    DataConsumer(VarekReceiver* receiver, std::ostream& log);
    virtual ~DataConsumer();
    DataConsumer(const DataConsumer&) = delete;
    DataConsumer& operator=(const DataConsumer&) = delete;

    virtual void start();
    virtual void stop();
    virtual int consumerType() = 0;
    virtual bool queueUserData(UserData& data);
    virtual bool queueUserNotEmpty();
    virtual std::size_t queueUserCount();
    virtual void run();

    std::uint64_t bytesHandled() const;
    std::uint64_t bytesFlushed() const;
    bool hasError() const;
    std::string errorString() const;
    std::string debugString() const;
    // What the consumer has made that outlives the run (file paths, in order); none by default.
    virtual std::vector<std::string> artifacts() const;
    // The error that ended the consumer's delivery (it then flushes), or "" while all goes well.
    virtual std::string writeError() const;
    // Of what was handled, the bytes known to be on disk; 0 for a consumer that writes no files.
    virtual std::uint64_t bytesDurable() const;
    // Every file the consumer has recorded, in order, with what of each is on disk; none by default.
    virtual std::vector<RecordedFile> recordedFiles() const;
    // The file the user data goes to, or "" when there is none.
    virtual std::string userDataPath() const;
    // Bytes released without being delivered: what a consumer that may lose data could not hand
    // on at once, and what a lossless one's destination failed to take for good after release.
    std::uint64_t bytesDropped() const;
    // Whether losing data is the consumer's rule (a preview), not a failure; false by default.
    virtual bool mayDrop() const;

protected:
    // Ends delivery for good: one "### " line (`line`, then "; now flushing data"), the first
    // such error kept for writeError(), and the rest of the stream drained as flushed. Any thread.
    void stopDelivery(const std::string& line, const std::string& error);
    // Keeps `error` for writeError() unless one is kept already; whether it was kept. Any thread.
    bool keepDeliveryError(const std::string& error);
    // The error stopDelivery() kept, or "".
    std::string deliveryError() const;

    std::atomic<bool> m_running{true};
    std::ostream& m_log;
    VarekReceiver* m_receiver;
    // This consumer's reader of the receiver's ring.
    const int m_reader;
    std::atomic<bool> m_flushing{false};
    std::atomic<std::uint64_t> m_bytesHandled{0};
    std::atomic<std::uint64_t> m_bytesFlushed{0};
    std::atomic<std::uint64_t> m_bytesDropped{0};
    std::string m_errorText;
    std::string m_name;

private:
    // Guards m_deliveryError, written by whoever stops delivery and read by status readers.
    mutable std::mutex m_deliveryLock;
    std::string m_deliveryError;
    std::thread m_thread;
};

}  // namespace varek
