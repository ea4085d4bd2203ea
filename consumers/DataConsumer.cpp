#include "DataConsumer.h"

#include "VarekReceiver.h"

#include <chrono>

namespace varek {

namespace {

constexpr auto EMPTY_POLL = std::chrono::milliseconds(20);

} // namespace

DataConsumer::DataConsumer(VarekReceiver* receiver, std::ostream& log) : log_(log), receiver_(receiver) {}

DataConsumer::~DataConsumer()
{
    DataConsumer::stop();
}

void DataConsumer::start()
{
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void DataConsumer::stop()
{
    running_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool DataConsumer::queueUserData(UserData&)
{
    return false;
}

bool DataConsumer::queueUserNotEmpty()
{
    return false;
}

std::size_t DataConsumer::queueUserCount()
{
    return 0;
}

void DataConsumer::run()
{
    if (receiver_ == nullptr) {
        running_ = false;
    }
    while (running_) {
        if (!receiver_->hasData()) {
            std::this_thread::sleep_for(EMPTY_POLL);
            continue;
        }
        const std::uint64_t n = receiver_->bytesAvailable();
        if (flushing_) {
            receiver_->updateBytesConsumed(n);
            bytesFlushed_ += n;
        } else {
            bytesHandled_ += n;
            receiver_->updateBytesConsumed(n);
        }
    }
}

std::uint64_t DataConsumer::bytesHandled() const
{
    return bytesHandled_.load(std::memory_order_relaxed);
}

std::uint64_t DataConsumer::bytesFlushed() const
{
    return bytesFlushed_.load(std::memory_order_relaxed);
}

bool DataConsumer::hasError() const
{
    return !errorText_.empty();
}

std::string DataConsumer::errorString() const
{
    if (errorText_.empty()) {
        return "";
    }
    return name_ + ": " + errorText_;
}

std::string DataConsumer::debugString() const
{
    return "";
}

} // namespace varek
