#pragma once
// A live preview of one stream for any number of viewers (SUB). Never lossless and never holds the
// ring: a chunk that a viewer's queue cannot take at once is not sent at all, counted as dropped
// (bytesDropped(), chunksDropped()) and released. A plain PUB socket would drop such chunks
// without telling, so the socket is an XPUB that refuses them instead. Threads as for ZmqConsumer.

#include "ZmqConsumer.h"

namespace varek {

class ZmqPublisher : public ZmqConsumer {
public:
    ZmqPublisher(ZmqSettings settings, VarekReceiver* receiver, std::ostream& log);
    ~ZmqPublisher() override;

    int consumerType() override;
    bool mayDrop() const override;
    static constexpr int CONSUMER_TYPE = 4;
};

}  // namespace varek
