#include "extension/QMSDNSWorkQueue.h"

foundation::OperationQueue &QMSDNSWorkQueue() {
    // Never destroyed: operations may still be running while the process exits.
    static foundation::OperationQueue *queue =
        new foundation::OperationQueue(kQMSDNSWorkQueueName, kQMSDNSWorkQueueMaxConcurrentOperations, foundation::QoS::Utility);
    return *queue;
}
