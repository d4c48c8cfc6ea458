#include "lod_builder_test_support.h"

#include <cmath>
#include <random>

#include "core/accelerator_container.h"
#include "core/data_repository.h"
#include "core/metadata_containers.h"
#include "core/streams.h"
#include "core/update_iteration_container.h"

namespace zubtest {

LodTestCloud::LodTestCloud(const std::filesystem::path& dir, zubpc::CoordinateSystem system, uint64_t count,
                           uint64_t leafPoints, unsigned seed, double grid)
    : ZubPCAcceleratorImpl(0) {
    auto repo = std::make_shared<ZubPCLocalDataRepository>(JexUnicodeString(dir.string()), false);
    SetDataRepository(repo);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    m_positions.resize(3 * count);
    const bool doubles = system == zubpc::DOUBLE_PRECISION;
    for (double& v : m_positions) {
        v = grid > 0.0 ? std::floor(u(gen) / grid) * grid : u(gen);
        if (!doubles) v = static_cast<double>(static_cast<float>(v));
    }
    auto positions = std::make_unique<ZubPCStaticPositionsContainer>(repo.get());
    ZubPCStaticPositionsContainerChunkHeader h;
    h.dataSize = doubles ? 24 : 12;
    h.coordinateSystem = system;
    h.nameLength = 12;
    positions->Load(h, "DEF_POSITION", nullptr);
    std::vector<uint8_t> bytes;
    for (double v : m_positions) {
        if (doubles) {
            const auto* p = reinterpret_cast<const uint8_t*>(&v);
            bytes.insert(bytes.end(), p, p + 8);
        } else {
            const float f = static_cast<float>(v);
            const auto* p = reinterpret_cast<const uint8_t*>(&f);
            bytes.insert(bytes.end(), p, p + 4);
        }
    }
    positions->Seek(0);
    positions->Write(bytes.data(), count);
    positions->Flush();
    AddMetaDataContainer(std::move(positions), true);
    for (uint64_t first = 0; first < count; first += leafPoints) leaves.push_back({first, std::min(leafPoints, count - first)});
    const double seedBox[6] = {0, 128, 0, 128, 0, 128};
    SetMortonSeed(seedBox);
    auto accel = std::make_unique<ZubPCAcceleratorContainer>(zubpc::CHUNK_ACCEL_V6, repo.get());
    ZubPCAcceleratorContainerUniversalHeader ah;
    ah.kind = ah.KIND_CURRENT;
    ah.recordSize = 160;
    ah.nodeType = 5;
    accel->Load(ah, ZubPCAcceleratorContainer::CURRENT_NAME);
    AddAcceleratorContainer(std::move(accel));
    auto lod = std::make_unique<ZubPCLODContainer>(repo.get(), zubpc::CHUNK_LOD, "DEF_OCTREE_LOD_V5");
    ZubPCLODContainerHeader header;
    header.subVersion = ZubPCLODContainer::CURRENT_SUB_VERSION;
    lod->Load(header);
    AddLODContainer(std::move(lod));
}

LodTestCloud::~LodTestCloud() = default;

HRESULT LodTestCloud::GetLoadableNodes(std::vector<ZubPointCloudNode>& out) const {
    out.clear();
    for (size_t i = 0; i < leaves.size(); ++i) out.push_back(MakeNodeHandle(i, leaves[i][1], leaves[i][0]));
    return S_OK;
}

bool LodTestCloud::GetNodeBoundingBox(uint64_t, double (&min)[3], double (&max)[3]) const {
    for (int a = 0; a < 3; ++a) {
        min[a] = 0;
        max[a] = 100;
    }
    return true;
}

void LodTestCloud::AddColumn(const std::string& name, uint16_t size, uint8_t seed) {
    auto column = std::make_unique<ZubPCStaticMetaDataContainer>(GetDataRepository().get());
    ZubPCStaticMetaDataContainerChunkHeader h;
    h.dataSize = size;
    h.nameLength = static_cast<uint16_t>(name.size());
    column->Load(h, name.c_str(), nullptr);
    const uint64_t n = GetPointCount();
    std::vector<uint8_t> bytes(n * size);
    for (uint64_t i = 0; i < n; ++i)
        for (uint32_t b = 0; b < size; ++b) bytes[i * size + b] = ColumnByte(seed, i, b);
    column->Seek(0);
    column->Write(bytes.data(), n);
    column->Flush();
    AddMetaDataContainer(std::move(column), true);
}

void LodTestCloud::AddIterations(uint64_t count) {
    auto iterations = std::make_unique<ZubPCUpdateIterationContainer>(GetDataRepository().get());
    ZubPCUpdateIterationContainer::ChunkHeader h;
    h.version = 5;
    h.lodVersion = 5;
    iterations->Load(h, ZubPCUpdateIterationContainer::DEF_NAME_V5);
    for (uint64_t i = 0; i < count; ++i) {
        ZubPCUpdateIteration it;
        it.SetVersion(5);
        it.SetTimePoint(i);
        iterations->AppendUpdateIteration(it);
    }
    AddUpdateIterationContainer(std::move(iterations));
    GetUpdateIterationCache().AttachContainer(*GetUpdateIterationContainer());
    GetUpdateIterationCache().Initialize(*this);
}

std::vector<uint8_t> ReadWholeStream(ZubPCIDataRepository& repo, const std::string& name) {
    std::unique_ptr<ZubPCInputStream> in(repo.CreateInputStream(JexUnicodeString(name)));
    if (!in) return {};
    std::vector<uint8_t> bytes(in->GetSize());
    in->Seek(0);
    if (!bytes.empty()) in->Read(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace zubtest
