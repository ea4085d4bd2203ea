#include "DataDrain.h"

#include "VarekReceiver.h"

#include <string>

namespace varek {

namespace {

constexpr int DRAIN_CONSUMER_TYPE = 0;

} // namespace

DataDrain::DataDrain(VarekReceiver* receiver, std::ostream& log) : DataConsumer(receiver, log)
{
    name_ = "DataDrain";
    if (receiver_ != nullptr) {
        name_ += std::to_string(receiver_->id());
    }
}

DataDrain::~DataDrain()
{
    DataConsumer::stop();
}

int DataDrain::consumerType()
{
    return DRAIN_CONSUMER_TYPE;
}

} // namespace varek
