#include "consumers/ZmqPusher.h"

namespace varek {

ZmqPusher::ZmqPusher(ZmqSettings settings, StreamSource* receiver, std::ostream& log)
    : ZmqConsumer(ZMQ_PUSH, true, "ZmqPusher", "zpush", std::move(settings), receiver, log)
{
}

ZmqPusher::~ZmqPusher()
{
    // Called while virtual calls still reach this class.
    DataConsumer::stop();
}

int ZmqPusher::consumerType()
{
    return CONSUMER_TYPE;
}

}  // namespace varek
