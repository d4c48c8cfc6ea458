#pragma once
// The spacing of one point straight from its definition, for checking the point-size operator:
// every point strictly within the radius, the 40 nearest of them, each 15-degree cell of directions
// keeping its nearest distance, and the largest cell distance that no cell within 30 degrees
// undercuts.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "operators/sphere_grid.h"

namespace optest {

template <typename T>
T BruteSpacing(const std::array<T, 3>& p, const std::vector<std::array<T, 3>>& all, double radius) {
    std::vector<std::pair<T, size_t>> near;
    const T r = static_cast<T>(radius);
    for (size_t k = 0; k < all.size(); ++k) {
        T d2 = 0;
        for (int a = 0; a < 3; ++a) d2 += (all[k][a] - p[a]) * (all[k][a] - p[a]);
        if (d2 < r * r) near.emplace_back(d2, k);
    }
    std::sort(near.begin(), near.end());
    if (near.size() > 40) near.resize(40);
    ZubPCSphereGrid<T> grid(T(0.2617994));
    std::vector<std::vector<uint64_t>> table;
    grid.BuildNeighbourTable(T(0.5235988), table);
    grid.SetCentre(p[0], p[1], p[2]);
    for (const auto& [d2, k] : near)
        if (d2 > 0) grid.Insert(all[k][0], all[k][1], all[k][2], d2);
    const auto& v = grid.GetValues();
    T best = 0;
    for (size_t c = 0; c < v.size(); ++c) {
        if (!(v[c] < std::numeric_limits<T>::max()) || !(v[c] > best)) continue;
        const bool minimum = std::none_of(table[c].begin(), table[c].end(), [&](uint64_t n) { return v[n] < v[c]; });
        if (minimum) best = v[c];
    }
    return std::sqrt(best);
}

}  // namespace optest
