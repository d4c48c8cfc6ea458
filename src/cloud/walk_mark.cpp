#include "cloud/walk_mark.h"

#include <algorithm>
#include <vector>

namespace {
// The clouds this thread walks, innermost last (walks of other clouds may nest).
std::vector<const ZubPointCloudImpl*>& Marks() {
    thread_local std::vector<const ZubPointCloudImpl*> marks;
    return marks;
}
}  // namespace

ZubPCWalkMark::ZubPCWalkMark(const ZubPointCloudImpl* cloud) : m_cloud(cloud) { Marks().push_back(cloud); }

ZubPCWalkMark::~ZubPCWalkMark() {
    std::vector<const ZubPointCloudImpl*>& marks = Marks();
    const auto it = std::find(marks.rbegin(), marks.rend(), m_cloud);
    if (it != marks.rend()) marks.erase(std::next(it).base());
}

bool ZubPCWalkMark::IsWalking(const ZubPointCloudImpl* cloud) {
    const std::vector<const ZubPointCloudImpl*>& marks = Marks();
    return std::find(marks.begin(), marks.end(), cloud) != marks.end();
}
