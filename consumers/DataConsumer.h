#pragma once

#include "UserData.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

namespace varek {

class VarekReceiver;

// Abstract base of the objects that drain one receiver's ring on a thread of their own.
// Main thread: construct (via a subclass), hasError(), start(), bytesHandled(), stop(), delete.
// The consumer thread (run) is the only one that moves the receiver's read offset.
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

protected:
    std::atomic<bool> m_running{true};
    std::ostream& m_log;
    VarekReceiver* m_receiver;
    std::atomic<bool> m_flushing{false};
    std::atomic<std::uint64_t> m_bytesHandled{0};
    std::atomic<std::uint64_t> m_bytesFlushed{0};
    std::string m_errorText;
    std::string m_name;

private:
    std::thread m_thread;
};

}  // namespace varek
