// Reads of formula columns over stored columns of a local repository, one thread: the time per
// point of a whole Read, and of one Parse call of the same formula for comparison.
// Usage: formula_bench [points] [directory] [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/data_repository.h"
#include "core/metadata_containers.h"
#include "formula/dynamic_metadata_container.h"
#include "formula/dynamic_metadata_source.h"
#include "formula/formula_expression.h"
#include "host/uuid.h"

namespace fs = std::filesystem;

namespace {

using Column = ZubPCDynamicMetaDataContainer;

// The stored columns of the repository by name.
class RepositorySource : public ZubPCDynamicMetaDataSource {
public:
    ZubPCMetaDataContainer* FindMetaDataContainer(const std::string& name) const override {
        const auto it = columns.find(name);
        return it == columns.end() ? nullptr : it->second.get();
    }
    HRESULT FindLODMetaDataContainer(const std::string&, ZubPCMetaDataContainer*& out) const override {
        out = nullptr;
        return ZUBPCCONTAINER_E_NO_LOD_NODE_CACHE;
    }
    std::map<std::string, std::unique_ptr<ZubPCMetaDataContainer>> columns;
};

template <typename V>
bool Store(ZubPCIDataRepository& repo, RepositorySource& source, const char* name, const std::vector<V>& values,
           uint16_t perPoint) {
    auto column = std::make_unique<ZubPCStaticMetaDataContainer>(&repo);
    ZubPCStaticMetaDataContainerChunkHeader h;
    h.dataSize = static_cast<uint16_t>(perPoint * sizeof(V));
    h.nameLength = static_cast<uint16_t>(std::strlen(name));
    column->Load(h, name, nullptr);
    if (FAILED(column->Write(values.data(), values.size() / perPoint)) || FAILED(column->Flush())) return false;
    source.columns[name] = std::move(column);
    return true;
}

struct Formula {
    const char* text;
    const char* label;  // the column's value type
    Column::MetaType type;
    const char* types;
    std::vector<std::string> names;
};

double Seconds(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One Parse (or SimpleParse) of the formula with the first point's values, averaged over many calls.
double ParseSeconds(const Formula& f) {
    constexpr int kCalls = 2000;
    std::vector<std::string> names = f.names;
    HRESULT hr = S_OK;
    const double s = Seconds([&] {
        for (int i = 0; i < kCalls; ++i) {
            if (f.type == Column::INT) {
                ZubPCSimpleFormulaStringExpression e;
                e.SetInputString(f.text);
                std::vector<int32_t> values(names.size(), 150);
                int32_t r = 0;
                hr |= e.SimpleParse(names, values, r);
            } else {
                ZubPCFormulaStringExpression e;
                e.SetInputString(f.text);
                std::vector<double> values(names.size(), 1.5);
                double r = 0;
                hr |= e.Parse(names, values, r);
            }
        }
    });
    return FAILED(hr) ? -1 : s / kCalls;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t points = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 5;
    const fs::path dir = base / ("zubpc-formula-bench-" + JexUuid().ToString());
    fs::create_directories(dir);
    std::printf("command: %s %llu %s %d\n", argv[0], static_cast<unsigned long long>(points), base.c_str(), repetitions);

    int status = 0;
    {
        ZubPCLocalDataRepository repo(JexUnicodeString(dir.string()), true);
        RepositorySource source;
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> u(-500, 500);
        std::vector<float> positions(3 * points), a(points), b(points);
        std::vector<double> x(points), y(points);
        std::vector<int32_t> intensity(points);
        for (uint64_t i = 0; i < points; ++i) {
            for (int k = 0; k < 3; ++k) positions[3 * i + k] = u(gen);
            x[i] = u(gen), y[i] = u(gen), a[i] = u(gen), b[i] = u(gen);
            intensity[i] = static_cast<int32_t>(gen() % 256);
        }
        if (!Store(repo, source, "DEF_POSITION", positions, 3) || !Store(repo, source, "x", x, 1) ||
            !Store(repo, source, "y", y, 1) || !Store(repo, source, "I", intensity, 1) ||
            !Store(repo, source, "a", a, 1) || !Store(repo, source, "b", b, 1)) {
            std::fprintf(stderr, "could not write the columns\n");
            return 1;
        }
        const Formula formulas[] = {
            {"DEF_POSITION_Z * 2", "float", Column::FLOAT, "float", {"DEF_POSITION_Z"}},
            {"sqrt(x**2 + y**2)", "double", Column::DOUBLE, "double double", {"x", "y"}},
            {"if (I > 100) {I} else {0}", "int", Column::INT, "int", {"I"}},
            {"max(a, b) - min(a, b)", "float", Column::FLOAT, "float float", {"a", "b"}},
        };
        for (const Formula& f : formulas) {
            Column column(&source);
            ZubPCDynamicMetaDataContainerChunkHeader h;
            h.valueSize = Column::GetMetaTypeSize(f.type);
            h.nameLength = 1;
            h.formulaLength = static_cast<uint16_t>(std::strlen(f.text));
            h.metaType = f.type;
            h.typeListLength = static_cast<uint16_t>(std::strlen(f.types));
            if (FAILED(column.Load(h, "H", f.text, f.types))) return 1;
            std::vector<uint8_t> out(points * column.GetDataSize());
            std::vector<double> seconds;
            HRESULT hr = S_OK;
            for (int r = 0; r < repetitions; ++r) seconds.push_back(Seconds([&] { hr |= column.Read(out.data(), points); }));
            std::sort(seconds.begin(), seconds.end());
            const double parse = ParseSeconds(f);
            std::printf("%-28s %-6s Read: best %6.1f ns/point, median %6.1f ns/point (%5.1f M points/s)%s; one Parse call %6.2f us\n",
                        f.text, f.label,
                        seconds.front() / points * 1e9, seconds[seconds.size() / 2] / points * 1e9,
                        points / seconds.front() / 1e6, FAILED(hr) ? " (FAILED)" : "", parse * 1e6);
            if (FAILED(hr) || parse < 0) status = 1;
        }
    }
    fs::remove_all(dir);
    return status;
}
