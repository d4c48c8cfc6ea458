// Query benchmark: point tests per second on one thread, for a box, a sphere and an expression of
// three queries, over random point records in single and in double precision. Each figure is
// taken two ways: the query's own position test called directly, and the evaluator over the
// records of one node (the path a filtered walk takes: the tree, the record offsets, the
// position query's size dispatch). The best of three runs is printed, measured on the thread's
// CPU clock so that other work on a shared machine counts less (wall-clock rates are printed too).
//
//   queries_bench [points]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cloud/boolean_expression.h"
#include "cloud/boolean_expression_evaluator.h"
#include "cloud/spatial_queries.h"
#include "core/metadata_info.h"
#include "core/string_repository.h"

namespace {

using Clock = std::chrono::steady_clock;
using Q = ZubPCIQuery;

struct Release {
    void operator()(ZubPCIQuery* q) const { q->Release(); }
};
using QueryPtr = std::unique_ptr<ZubPCIQuery, Release>;

// Point records of a position and a colour, as a walk hands them over.
template <class T>
struct Records {
    explicit Records(uint32_t count) : stride(3 * sizeof(T) + 4), bytes(size_t(count) * stride) {
        layout.RegisterMetaData("DEF_POSITION", 3 * sizeof(T));
        layout.RegisterMetaData("DEF_COLOR", 4);
        std::mt19937 rng(42);
        std::uniform_real_distribution<T> u(0, 100);
        for (uint32_t i = 0; i < count; ++i) {
            const T p[3] = {u(rng), u(rng), u(rng)};
            std::memcpy(bytes.data() + size_t(i) * stride, p, sizeof p);
        }
    }
    const T* Position(uint32_t i) const { return reinterpret_cast<const T*>(bytes.data() + size_t(i) * stride); }
    uint32_t Count() const { return static_cast<uint32_t>(bytes.size() / stride); }

    uint32_t stride;
    std::vector<char> bytes;
    ZubPCMetaDataInfo layout;
};

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Tests per second of the best of three runs, on the thread's CPU clock and on the wall clock.
struct Rates {
    double cpu = 0;
    double wall = 0;
};

Rates Rate(uint32_t count, const std::function<uint64_t()>& run, uint64_t& selected) {
    Rates best;
    for (int r = 0; r < 3; ++r) {
        const auto start = Clock::now();
        const double cpuStart = ThreadSeconds();
        selected = run();
        const double cpu = ThreadSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        best.cpu = std::max(best.cpu, count / cpu);
        best.wall = std::max(best.wall, count / wall);
    }
    return best;
}

void Print(const char* what, const char* precision, const char* path, Rates rate, uint64_t selected, uint32_t n) {
    std::printf("%-22s %-6s %-9s %7.1f M tests/s (wall %7.1f)  %5.1f %% selected\n", what, precision, path,
                rate.cpu / 1e6, rate.wall / 1e6, 100.0 * selected / n);
}

template <class T>
void Bench(const char* what, const char* precision, const Records<T>& records, const std::vector<ZubPCIQuery*>& queries,
           const std::vector<std::pair<Q::BitwiseOperator, ZubPCIQuery*>>& expression) {
    const uint32_t n = records.Count();
    uint64_t selected = 0;
    if (queries.size() == 1) {
        // The query's own test, one virtual call a point.
        const auto* position = static_cast<const ZubPCIPositionQuery*>(queries[0]);
        const Rates direct = Rate(
            n,
            [&] {
                uint64_t kept = 0;
                for (uint32_t i = 0; i < n; ++i) kept += position->Satisfy(records.Position(i));
                return kept;
            },
            selected);
        Print(what, precision, "direct", direct, selected, n);
    }
    ZubPCBooleanAST* tree = nullptr;
    CreateBooleanExpressionFromQueries(expression, tree);
    ZubPCStringRepository strings;
    ZubPCBooleanExpressionEvaluator evaluator(strings, records.layout, tree);
    evaluator.InitializeQueries(ZubPointCloudNode());
    const Rates evaluated = Rate(
        n,
        [&] {
            uint64_t kept = 0;
            for (uint32_t i = 0; i < n; ++i) kept += evaluator.EvaluateExpression(records.bytes.data(), i, records.stride);
            return kept;
        },
        selected);
    Print(what, precision, "evaluator", evaluated, selected, n);
    delete tree;
}

template <class T>
void BenchPrecision(const char* precision, uint32_t n) {
    const Records<T> records(n);
    const float lo[3] = {20, 20, 20}, hi[3] = {70, 70, 70};
    QueryPtr box(new ZubPCInsideBoxQuery(Q::ZUBPC_AND, lo, hi));
    const float centre[3] = {50, 50, 50};
    QueryPtr sphere(new ZubPCInsideSphereQuery(Q::ZUBPC_AND, centre, 30));
    const double rlo[2] = {0, 0}, rhi[2] = {60, 100};
    QueryPtr rect(new ZubPCInside2DBoxQuery(Q::ZUBPC_NOT, rlo, rhi));
    Bench("box", precision, records, {box.get()}, {{Q::ZUBPC_AND, box.get()}});
    Bench("sphere", precision, records, {sphere.get()}, {{Q::ZUBPC_AND, sphere.get()}});
    // (box AND sphere) AND NOT(x-y rectangle)
    Bench("box, sphere, NOT rect", precision, records, {box.get(), sphere.get(), rect.get()},
          {{Q::ZUBPC_AND, box.get()}, {Q::ZUBPC_AND, sphere.get()}, {Q::ZUBPC_NOT, rect.get()}});
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10000000u;
    std::printf("%s %u\n", argv[0], n);
    std::printf("%u random points in a 100 m cube, one thread\n", n);
    BenchPrecision<float>("float", n);
    BenchPrecision<double>("double", n);
    return 0;
}
