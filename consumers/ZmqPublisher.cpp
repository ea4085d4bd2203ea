#include "consumers/ZmqPublisher.h"

namespace varek {

ZmqPublisher::ZmqPublisher(ZmqSettings settings, StreamSource* receiver, std::ostream& log)
    : ZmqConsumer(ZMQ_XPUB, false, "ZmqPublisher", "zpub", std::move(settings), receiver, log)
{
}

ZmqPublisher::~ZmqPublisher()
{
    // Called here, while virtual calls still reach this class's mayDrop().
    DataConsumer::stop();
}

int ZmqPublisher::consumerType()
{
    return CONSUMER_TYPE;
}

bool ZmqPublisher::mayDrop() const
{
    return true;
}

}  // namespace varek
