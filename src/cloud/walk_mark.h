#pragma once
// Marks the thread that walks a cloud (the caller of a traversal or dispatch, and a worker while it
// runs a client callback of one) for the length of a scope. A walk holds the cloud's mutex, which
// is not recursive: an operation that would walk the same cloud again from such a thread asks
// first and refuses instead of waiting for itself.
class ZubPointCloudImpl;

class ZubPCWalkMark {
public:
    explicit ZubPCWalkMark(const ZubPointCloudImpl* cloud);
    ~ZubPCWalkMark();
    ZubPCWalkMark(const ZubPCWalkMark&) = delete;
    ZubPCWalkMark& operator=(const ZubPCWalkMark&) = delete;

    // Whether this thread is inside a walk of the cloud.
    static bool IsWalking(const ZubPointCloudImpl* cloud);

private:
    const ZubPointCloudImpl* m_cloud;
};
